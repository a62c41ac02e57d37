// Shared machinery of the Python bindings: values between Python and the
// library, long calls without the GIL, and the console sink.
//
// Data cross the boundary as Python users hold them: tables arrive as a
// pandas DataFrame or a mapping of column name to sequence and leave as a
// DataFrame (a dict of numpy arrays when pandas is not installed); vectors
// and matrices leave as numpy arrays; records leave as dicts in their
// documented field order; model keys are tuples (family, degree or None).
//
// Long calls run on a worker thread while the calling thread, without the
// GIL, waits: every 50 ms it takes the GIL to pass queued console lines to
// sys.stdout and to let Python run its signal handlers. A KeyboardInterrupt
// raised there (Ctrl-C) raises the call's cancel flag; a bootstrap stops
// at its next iteration, other work runs to its end, and the interrupt then
// reaches the caller. Python callbacks (progress, solver functions) run on
// the library's threads with the GIL taken for each call; an exception in
// one also raises the cancel flag and reaches the caller unchanged.
#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"
#include "tessaron/study/study_results.hpp"

namespace tessaron::figure {
class Figure;
class Axes;
}  // namespace tessaron::figure

namespace tessaron::python {

namespace py = pybind11;

// --- console ----------------------------------------------------------------

/// Routes the library's console lines to sys.stdout (restored at exit).
void install_console_sink();
/// Writes the queued console lines to sys.stdout; needs the GIL.
void drain_console();

// --- long calls ---------------------------------------------------------------

/// State shared by a long call and the callbacks it makes.
class CallContext {
 public:
  /// Raised on Ctrl-C or when a callback fails; library loops poll it.
  std::atomic<bool> cancel{false};

  /// Keeps the first error of a callback (or the interrupt) and raises the
  /// cancel flag. Call from inside a catch block.
  void fail(std::exception_ptr error) {
    {
      const std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    cancel.store(true);
  }
  [[nodiscard]] std::exception_ptr error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::exception_ptr error_;
};

/// Runs `task` on this thread's worker: a thread of its own, kept for the
/// next call, so that a call pays neither a thread start nor the library's
/// per-thread set-up (TBB's registration, allocator arenas) again. A worker
/// ends with its calling thread; a forked child starts a new one.
void post_to_worker(std::function<void()> task);

/// Waits without the GIL for `work` (run on a worker thread) to finish,
/// serving console lines and signals meanwhile (see the header paragraph).
/// Must be called with the GIL held.
template <class F>
auto run_released(CallContext& context, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr work_error;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  {
    py::gil_scoped_release release;
    post_to_worker([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        work_error = std::current_exception();
      }
      // Notify under the lock: the waiting frame (and with it `finished`)
      // may end as soon as it sees `done`.
      const std::lock_guard lock(mutex);
      done = true;
      finished.notify_all();
    });
    std::unique_lock lock(mutex);
    bool interrupted = false;
    while (!done) {
      finished.wait_for(lock, std::chrono::milliseconds(50));
      if (done) break;
      lock.unlock();
      {
        py::gil_scoped_acquire acquire;
        drain_console();
        if (!interrupted && PyErr_CheckSignals() != 0) {
          interrupted = true;
          try {
            throw py::error_already_set();
          } catch (...) {
            context.fail(std::current_exception());
          }
        }
      }
      lock.lock();
    }
  }
  drain_console();
  // The callback's error or the interrupt explains a cancelled run better
  // than the library's own "cancelled" error.
  if (auto error = context.error()) std::rethrow_exception(error);
  if (work_error) std::rethrow_exception(work_error);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

template <class F>
auto run_released(F&& work) -> std::invoke_result_t<F&> {
  CallContext context;
  return run_released(context, std::forward<F>(work));
}

/// A progress callback that calls a Python callable with (done, total);
/// empty for None. An error of the callable fails the context.
[[nodiscard]] std::function<void(std::size_t, std::size_t)> progress_callback(const py::object& callable,
                                                                               CallContext& context);

// --- tables -------------------------------------------------------------------

/// A DataFrame or a mapping of column name to sequence as a table. Throws
/// WrongType for anything else or for cells of an unsupported type.
[[nodiscard]] DataTable table_from_python(const py::handle& obj, const char* argument = "df");
/// An optional table argument: None gives an empty table.
[[nodiscard]] DataTable optional_table(const py::handle& obj, const char* argument);
/// A table as a DataFrame indexed by its row labels, or as a dict of numpy
/// arrays without pandas.
[[nodiscard]] py::object table_to_python(const DataTable& table);

[[nodiscard]] Cell cell_from_python(const py::handle& obj);
[[nodiscard]] py::object cell_to_python(const Cell& cell);

// --- numbers, arrays and records -----------------------------------------------------

/// An array-like as a matrix; a one-dimensional sequence is one column.
[[nodiscard]] Eigen::MatrixXd matrix_from_python(const py::handle& obj, const char* argument);
/// An array-like of any shape as a flat vector.
[[nodiscard]] Eigen::VectorXd vector_from_python(const py::handle& obj, const char* argument);
[[nodiscard]] std::vector<double> doubles_from_python(const py::handle& obj, const char* argument);

/// One name or a list of names (None: empty).
[[nodiscard]] std::vector<std::string> names_from_python(const py::handle& obj, const char* argument);
/// A mapping of name to a number or a text that reads as one (None: empty).
[[nodiscard]] OrderedMap<std::string, Cell> slices_from_python(const py::handle& obj);
/// name -> (min, max) pairs, in the mapping's order.
[[nodiscard]] OrderedMap<std::string, std::pair<double, double>> ranges_from_python(const py::handle& obj,
                                                                                  const char* argument);

[[nodiscard]] py::object model_key_to_python(const pod::ModelKey& key);
[[nodiscard]] pod::ModelKey model_key_from_python(const py::handle& obj);
[[nodiscard]] py::dict scores_to_python(const OrderedMap<pod::ModelKey, double>& scores);
[[nodiscard]] OrderedMap<pod::ModelKey, double> scores_from_python(const py::handle& obj);
[[nodiscard]] py::object model_params_to_python(const pod::ModelParams& params);
[[nodiscard]] pod::ModelParams model_params_from_python(const py::handle& obj);
[[nodiscard]] py::dict dist_info_to_python(const pod::DistributionInfo& info);
[[nodiscard]] pod::DistributionInfo dist_info_from_python(const py::handle& obj);
[[nodiscard]] py::object number_map_to_python(const OrderedMap<std::string, double>& map);
[[nodiscard]] py::object optional_number_map_to_python(const std::optional<OrderedMap<std::string, double>>& map);

[[nodiscard]] py::dict pod_results_to_python(const PodResults& results);
[[nodiscard]] py::dict spectrum_to_python(const SpectrumRecord& record);
[[nodiscard]] py::dict coverage_report_to_python(const pod::CoverageReport& report);
/// A dict of the BootstrapScheme flags (None: the analysis' own scheme).
[[nodiscard]] pod::BootstrapScheme scheme_from_python(const py::handle& obj);
[[nodiscard]] diagnostics::SufficiencyThresholds thresholds(double max_gap_ratio, double min_r2_score,
                                                            double max_avg_cv, double max_max_cv);

/// A vector as a numpy array (a copy).
[[nodiscard]] py::array to_numpy(const Eigen::VectorXd& v);
[[nodiscard]] py::array to_numpy(const Eigen::MatrixXd& m);

// --- figures --------------------------------------------------------------------------

/// A figure as the Python Figure class.
[[nodiscard]] py::object figure_to_python(const std::shared_ptr<figure::Figure>& figure);
/// A drawing area as the Python Axes class.
[[nodiscard]] py::object axes_to_python(const std::shared_ptr<figure::Axes>& axes);
/// The drawing area held by a Python Axes (None: nullptr).
[[nodiscard]] figure::Axes* axes_from_python(const py::handle& obj);

// --- registration ---------------------------------------------------------------------

void register_errors(py::module_& m);
void register_figures(py::module_& m);
void register_study(py::module_& m);
void register_modules(py::module_& m);
void register_pod(py::module_& m);
void register_trials(py::module_& m);
/// Adds save and open to SimulationStudy (after register_study) and ProjectError.
void register_project(py::module_& m);
/// Adds report (the PDF report) to SimulationStudy (after register_project).
void register_report(py::module_& m);

}  // namespace tessaron::python
