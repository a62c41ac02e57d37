// The executors that run one solver process per point, for Python:
// PointExecutor (up to `parallel` processes at once on this machine) and
// SlurmExecutor (one Slurm job array per batch), with every option of the
// library's classes as keyword arguments and attributes, their batch
// progress as BatchProgress objects passed to a `progress` callable, and
// the binding of an executor to one call (executor_call.hpp).
#include <fmt/format.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "executor_call.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/runs/point_runs.hpp"
#include "tessaron/runs/slurm_executor.hpp"

namespace tessaron::python {

/// A `progress` argument: None or a callable taking a BatchProgress. Its
/// type name is what help() and the type stubs show.
struct ProgressCallable {
  // The held object. It is empty when the Python default `ProgressCallable{}` is used, and it
  // holds None when the caller passes None explicitly. set_progress treats both as "no callable".
  py::object fn;
};

}  // namespace tessaron::python

namespace pybind11::detail {

// This specialisation lets pybind11 take and return ProgressCallable arguments. The type name
// given to const_name is the text help() and the stubs print in place of the C++ type.
template <>
struct type_caster<tessaron::python::ProgressCallable> {
  // The macro declares the `value` member that load() fills and pybind11 hands to the bound
  // function.
  PYBIND11_TYPE_CASTER(tessaron::python::ProgressCallable,
                       const_name("Callable[[tessaron.executors.BatchProgress], Any] | None"));
  // Takes anything: the binding refuses a non-callable with a message that
  // names the argument (pybind11's refusal would list every overload).
  bool load(handle src, bool /*convert*/) {
    // Borrowing adds a reference, so the object outlives the argument tuple. Every object is
    // accepted here, even a non-callable, and the rejection happens in set_progress.
    value.fn = reinterpret_borrow<object>(src);
    return true;
  }
  // Converting back to Python turns an empty object into None. inc_ref is needed because pybind11
  // expects cast() to return a new reference.
  static handle cast(const tessaron::python::ProgressCallable& v, return_value_policy, handle) {
    // For example, a PointExecutor built without progress stores an empty object, so reading
    // executor.progress gives None.
    return (v.fn ? v.fn : none()).inc_ref();
  }
};

}  // namespace pybind11::detail

namespace tessaron::python {

namespace {

namespace fs = std::filesystem;
using executors::BatchProgress;
using executors::Executor;

// What the per-point executors made from Python keep besides the library's
// options: the Python callable their progress goes to.
class ProgressSource {
 public:
  // The destructor is virtual, so deleting through a ProgressSource pointer runs the derived
  // class's destructor.
  virtual ~ProgressSource() = default;
  // This never returns a null object: an unset callable reads back as None.
  [[nodiscard]] py::object progress() const { return progress_ ? progress_ : py::object(py::none()); }
  // None and an empty object both clear the binding. Any other non-callable raises WrongType
  // naming its type; for example, progress=5 raises "... or None, not int". The old callable stays
  // in place when the check throws.
  void set_progress(const ProgressCallable& callable) {
    if (callable.fn && !callable.fn.is_none() && !PyCallable_Check(callable.fn.ptr())) {
      throw WrongType(fmt::format("progress must be a callable taking the batch's state (a BatchProgress) or None, not {}",
                                  std::string(py::str(py::type::of(callable.fn).attr("__name__")))));
    }
    // Only a real callable is stored, so callable() being truthy means there is something to call.
    progress_ = callable.fn && !callable.fn.is_none() ? callable.fn : py::object();
  }
  // This gives the raw object, which may be null. ExecutorCall tests its truth to decide whether
  // to bind a progress callback at all.
  [[nodiscard]] const py::object& callable() const { return progress_; }

 private:
  py::object progress_;
};

// The class derives from both the library executor and ProgressSource. This lets ExecutorCall find
// the callable with a dynamic_cast from an Executor pointer.
class PyPointExecutor : public executors::PointExecutor, public ProgressSource {
 public:
  using PointExecutor::PointExecutor;
};

// The inherited constructors let the init lambdas build these with the library's (command
// template, options) arguments.
class PySlurmExecutor : public executors::SlurmExecutor, public ProgressSource {
 public:
  using SlurmExecutor::SlurmExecutor;
};

// Each failure becomes a dict with keys 'row' and 'reason', in the vector's order. No failures
// give an empty list.
py::list failures_to_python(const std::vector<executors::PointFailure>& failures) {
  py::list out;
  for (const auto& f : failures) {
    py::dict item;
    item["row"] = f.row;
    item["reason"] = f.reason;
    out.append(item);
  }
  return out;
}

// sbatch options: a list of words, or one text split like a command line
// ("--account=ndt --mem=8G").
std::vector<std::string> sbatch_words(const py::object& obj) {
  // None means no extra sbatch words.
  if (obj.is_none()) return {};
  // A single text is split into words the way a command line is.
  if (py::isinstance<py::str>(obj)) return executors::split_command(obj.cast<std::string>());
  // Any other object is iterated. Iterating a non-iterable raises error_already_set, and a
  // non-text item throws cast_error. Both become the same WrongType, so ["--mem=8G", 3] and 42 are
  // refused with one message.
  std::vector<std::string> words;
  try {
    for (const auto& item : obj) {
      if (!py::isinstance<py::str>(item)) throw py::cast_error();
      words.push_back(item.cast<std::string>());
    }
  } catch (const py::error_already_set&) {
    throw WrongType("sbatch_args must be a text or a sequence of texts");
  } catch (const py::cast_error&) {
    throw WrongType("sbatch_args must be a text or a sequence of texts");
  }
  return words;
}

// An attribute that changes one option: the options are checked with the
// new value before they are taken, so a bad value leaves the old one.
template <class Exec, class Options, class T>
void set_option(Exec& self, T Options::*member, T value) {
  // The options are edited on a copy and validated there. If validate() throws, the exception
  // leaves self.options exactly as it was, because the move into self.options never happens.
  Options changed = self.options;
  changed.*member = std::move(value);
  changed.validate();
  self.options = std::move(changed);
}

// This defines one Python attribute per option member. The getter returns a copy of the member,
// and the setter goes through set_option, so every assignment is validated. Exec, Options and T
// are deduced from the class and the member pointer.
template <class Exec, class Options, class T>
void option_property(py::class_<Exec, Executor>& cls, const char* name, T Options::*member, const char* doc) {
  cls.def_property(
      name, [member](const Exec& self) { return self.options.*member; },
      [member](Exec& self, T value) { set_option<Exec, Options, T>(self, member, std::move(value)); }, doc);
}

}  // namespace

// --- one call of an executor ------------------------------------------------------

ExecutorCall::ExecutorCall(Executor* executor, CallContext& context)
    : executor_(executor), previous_cancel_(executor ? executor->cancel_flag() : nullptr) {
  // A null executor means a command text. There is nothing to bind, and the destructor returns
  // early for the same reason.
  if (executor_ == nullptr) return;
  // The previous flag was read in the initialiser list before this overwrite, so the destructor
  // can put it back rather than clearing it.
  executor_->set_cancel_flag(&context.cancel);
  // Executors not derived from ProgressSource get only the cancel flag. This covers
  // FunctionExecutor, CLIExecutor and Python subclasses of Executor.
  const auto* source = dynamic_cast<const ProgressSource*>(executor_);
  // Without a callable, progress_bound_ stays false, so the destructor does not clear a callback
  // this call never set.
  if (source == nullptr || !source->callable()) return;
  // The callable is held by the binding (taken under the GIL here and let go
  // under it in the destructor), so that replacing executor.progress from
  // inside the callable cannot pull it away mid-call.
  executor_->set_progress_callback([fn = source->callable(), &context](const BatchProgress& state) {
    // This check comes before taking the GIL. Once an earlier callback has failed, or Ctrl-C has
    // raised the flag, later states neither wait for the GIL nor reach Python.
    if (context.cancel.load()) return;  // the batch is stopping: nobody listens any more
    // The callback runs on the library's worker thread, which holds no GIL, so it must be taken
    // before touching `fn`.
    py::gil_scoped_acquire acquire;
    drain_console();  // lines printed before this state come first
    try {
      // The state is copied into a new BatchProgress, so the Python object passed to the callable
      // owns its values rather than referring to the library's argument.
      fn(BatchProgress(state));
    } catch (...) {
      // The exception is not rethrown on the worker thread. It is handed to the context, which
      // keeps it and raises the cancel flag, so the batch stops and the exception reaches the
      // caller afterwards.
      context.fail(std::current_exception());
    }
  });
  // This records that this call installed the callback, so the destructor removes it.
  progress_bound_ = true;
}

// This runs with the GIL held, after run_released has returned.
ExecutorCall::~ExecutorCall() {
  if (executor_ == nullptr) return;
  // The cancel flag is put back first.
  executor_->set_cancel_flag(previous_cancel_);
  // Replacing the callback with an empty one destroys the lambda, releasing its reference to the
  // Python callable while the GIL is held.
  if (progress_bound_) executor_->set_progress_callback({});
}

// --- registration -------------------------------------------------------------------

void register_point_executors(py::module_& e) {
  // The constructor is keyword-only with all counts defaulting to 0, so BatchProgress() is a batch
  // of zero points. The read-only attributes mean Python code cannot change a state it receives.
  py::class_<BatchProgress>(e, "BatchProgress",
                            "How far a batch of per-point runs has got: every point is pending (not started, or "
                            "waiting for a retry), running, done (an outcome was read) or failed (its last attempt "
                            "failed).")
      .def(py::init([](std::size_t total, std::size_t pending, std::size_t running, std::size_t done,
                       std::size_t failed) {
             // The designated initialisers map each keyword to the field of the same name, so the
             // order of the keywords does not matter.
             return BatchProgress{.total = total, .pending = pending, .running = running, .done = done, .failed = failed};
           }),
           py::kw_only(), py::arg("total") = 0, py::arg("pending") = 0, py::arg("running") = 0, py::arg("done") = 0,
           py::arg("failed") = 0)
      .def_readonly("total", &BatchProgress::total, "Points in the batch.")
      .def_readonly("pending", &BatchProgress::pending, "Points not started yet, or waiting for a retry.")
      .def_readonly("running", &BatchProgress::running, "Points whose solver runs now.")
      .def_readonly("done", &BatchProgress::done, "Points with an outcome.")
      .def_readonly("failed", &BatchProgress::failed, "Points whose last attempt failed.")
      .def("__eq__", [](const BatchProgress& a, const BatchProgress& b) { return a == b; }, py::is_operator())
      .def("__repr__", [](const BatchProgress& p) {
        // For example, BatchProgress(total=4, done=1, running=2, pending=1) prints as
        // "BatchProgress(total=4, pending=1, running=2, done=1, failed=0)".
        return fmt::format("BatchProgress(total={}, pending={}, running={}, done={}, failed={})", p.total, p.pending,
                           p.running, p.done, p.failed);
      });

  using PointOptions = executors::PointExecutorOptions;
  // Declaring Executor as the base makes isinstance(obj, Executor) true. This lets
  // executor_from_python and the adaptive and study calls accept a PointExecutor.
  py::class_<PyPointExecutor, Executor> point(
      e, "PointExecutor",
      "Runs each point of a batch as its own solver process, up to `parallel` at once on this machine. "
      "command_template is split into words like a command line, then {input} and {output} (the point's one-row "
      "CSV files) and {NAME} (the point's value of column NAME) are filled; without {output} the outcome is the "
      "last line the solver prints. Each point runs in its folder work_dir/batch-XXXXXX/point-I. A run that fails, "
      "outlasts timeout_seconds or answers no number leaves that point's outcome missing (see last_failures); the "
      "rest of the batch is kept. progress(state) is called with a BatchProgress whenever the counts change; an "
      "exception it raises, or Ctrl-C, stops every solver process of the batch and reaches the caller.");
  // Options come first and are built in one step; the progress callable is attached afterwards.
  point
      .def(py::init([](std::string command_template, std::string outcome_col, std::int64_t parallel,
                       std::optional<double> timeout_seconds, fs::path work_dir, const ProgressCallable& progress) {
             // The unique_ptr is returned as the holder, so when set_progress throws, the
             // half-built executor is freed before the error reaches Python.
             auto ex = std::make_unique<PyPointExecutor>(
                 std::move(command_template), PointOptions{.outcome_col = std::move(outcome_col),
                                                           .parallel = parallel,
                                                           .timeout_seconds = timeout_seconds,
                                                           .work_dir = std::move(work_dir)});
             // The progress argument is validated here, with the same message as when assigning
             // executor.progress later.
             ex->set_progress(progress);
             return ex;
           }),
           py::arg("command_template"), py::arg("outcome_col"), py::kw_only(), py::arg("parallel") = 1,
           py::arg("timeout_seconds") = py::none(), py::arg("work_dir") = std::string(executors::kDefaultWorkDir),
           py::arg("progress") = ProgressCallable{})
      .def_readwrite("command_template", &PyPointExecutor::command_template,
                     "The solver's command line with {input}, {output} and {NAME} placeholders.")
      .def_property_readonly(
          "last_failures", [](const PyPointExecutor& self) { return failures_to_python(self.last_failures()); },
          "The failed points of the last batch: a list of {'row': position in the batch, 'reason': text}.")
      .def_property(
          "progress", [](const PyPointExecutor& self) { return ProgressCallable{self.progress()}; },
          [](PyPointExecutor& self, const ProgressCallable& p) { self.set_progress(p); },
          "Called with a BatchProgress whenever the counts of a running batch change (None: nobody).");
  // Each option attribute goes through set_option, so, for example, assigning parallel a value the
  // options reject keeps the previous value.
  option_property(point, "outcome_col", &PointOptions::outcome_col, "The column the solver's answer fills.");
  option_property(point, "parallel", &PointOptions::parallel, "Solver processes at once (at least 1).");
  option_property(point, "timeout_seconds", &PointOptions::timeout_seconds,
                  "Time limit of one run in seconds (None: no limit); the run's whole process group is stopped.");
  option_property(point, "work_dir", &PointOptions::work_dir, "The folder the batch folders go to.");

  using SlurmOptions = executors::SlurmOptions;
  // SlurmExecutor is registered with the same Executor base as PointExecutor, so either can be
  // passed wherever an executor is taken.
  py::class_<PySlurmExecutor, Executor> slurm(
      e, "SlurmExecutor",
      "Runs each point of a batch as a task of one Slurm job array (sbatch --array=0-{n-1}%max_simultaneous), in "
      "work_dir, a folder the compute nodes share; the command template is filled as for PointExecutor. The "
      "executor polls squeue every poll_seconds (no process is held per task), reads each task's exit status, "
      "submits failed tasks again up to `retries` times and then leaves their outcomes missing (see "
      "last_failures). progress(state) is called with a BatchProgress whenever the counts change; an exception it "
      "raises, or Ctrl-C, cancels the array (scancel) and reaches the caller. sbatch, squeue and scancel must be "
      "on PATH.");
  // The sbatch_args argument is any Python object. sbatch_words decides whether it is a text, a
  // sequence of texts or None, and raises WrongType otherwise.
  slurm
      .def(py::init([](std::string command_template, std::string outcome_col, std::string partition,
                       std::string time_limit, std::int64_t cpus_per_task, std::int64_t max_simultaneous,
                       const py::object& sbatch_args, std::int64_t retries, std::optional<double> timeout_seconds,
                       fs::path work_dir, std::string job_name, double poll_seconds, double exit_file_grace_seconds,
                       const ProgressCallable& progress) {
             // All thirteen keyword values go into one SlurmOptions. sbatch_words runs while the
             // options are built, so a bad sbatch_args raises before the executor exists.
             auto ex = std::make_unique<PySlurmExecutor>(
                 std::move(command_template), SlurmOptions{.outcome_col = std::move(outcome_col),
                                                           .partition = std::move(partition),
                                                           .time_limit = std::move(time_limit),
                                                           .cpus_per_task = cpus_per_task,
                                                           .max_simultaneous = max_simultaneous,
                                                           .sbatch_args = sbatch_words(sbatch_args),
                                                           .retries = retries,
                                                           .timeout_seconds = timeout_seconds,
                                                           .work_dir = std::move(work_dir),
                                                           .job_name = std::move(job_name),
                                                           .poll_seconds = poll_seconds,
                                                           .exit_file_grace_seconds = exit_file_grace_seconds});
             // As for PointExecutor, the progress callable is checked and stored only after
             // construction succeeds.
             ex->set_progress(progress);
             return ex;
           }),
           py::arg("command_template"), py::arg("outcome_col"), py::kw_only(), py::arg("partition") = "",
           py::arg("time_limit") = "", py::arg("cpus_per_task") = 1, py::arg("max_simultaneous") = 0,
           py::arg("sbatch_args") = py::none(), py::arg("retries") = 1, py::arg("timeout_seconds") = py::none(),
           py::arg("work_dir") = std::string(executors::kDefaultWorkDir), py::arg("job_name") = "tessaron",
           py::arg("poll_seconds") = 5.0, py::arg("exit_file_grace_seconds") = 30.0,
           py::arg("progress") = ProgressCallable{})
      .def_readwrite("command_template", &PySlurmExecutor::command_template,
                     "The solver's command line with {input}, {output} and {NAME} placeholders.")
      .def_property_readonly(
          "last_failures", [](const PySlurmExecutor& self) { return failures_to_python(self.last_failures()); },
          "The failed points of the last batch (after the retries): a list of {'row': position in the batch, "
          "'reason': text}.")
      .def_property(
          "progress", [](const PySlurmExecutor& self) { return ProgressCallable{self.progress()}; },
          [](PySlurmExecutor& self, const ProgressCallable& p) { self.set_progress(p); },
          "Called with a BatchProgress whenever the counts of a running batch change (None: nobody).")
      .def_property(
          "sbatch_args", [](const PySlurmExecutor& self) { return self.options.sbatch_args; },
          [](PySlurmExecutor& self, const py::object& args) {
            // An assigned text is split into words before validation. Reading sbatch_args
            // therefore gives back a list, for example "--mem=8G --qos=x" reads back as
            // ["--mem=8G", "--qos=x"].
            set_option(self, &SlurmOptions::sbatch_args, sbatch_words(args));
          },
          "Further sbatch options, one word each (a text is split like a command line).");
  // These attributes use the same names as PointExecutor's but point at SlurmOptions members, so
  // each class validates only its own options.
  option_property(slurm, "outcome_col", &SlurmOptions::outcome_col, "The column the solver's answer fills.");
  option_property(slurm, "partition", &SlurmOptions::partition, "sbatch --partition ('': the cluster's default).");
  option_property(slurm, "time_limit", &SlurmOptions::time_limit,
                  "sbatch --time of one task, such as '30' or '2:00:00' ('': the partition's).");
  option_property(slurm, "cpus_per_task", &SlurmOptions::cpus_per_task, "sbatch --cpus-per-task.");
  option_property(slurm, "max_simultaneous", &SlurmOptions::max_simultaneous,
                  "Tasks running at once (the array's %max); 0: no limit.");
  option_property(slurm, "retries", &SlurmOptions::retries, "Resubmissions of a failed task.");
  // This timeout goes through the same set_option path as PointExecutor's, but the value lives in
  // SlurmOptions.
  option_property(slurm, "timeout_seconds", &SlurmOptions::timeout_seconds,
                  "Time limit of one run in seconds, enforced inside the task (None: none).");
  option_property(slurm, "work_dir", &SlurmOptions::work_dir,
                  "The shared folder the batch folders go to (the compute nodes must see it).");
  option_property(slurm, "job_name", &SlurmOptions::job_name, "sbatch --job-name.");
  option_property(slurm, "poll_seconds", &SlurmOptions::poll_seconds, "Seconds between two looks at squeue.");
  option_property(slurm, "exit_file_grace_seconds", &SlurmOptions::exit_file_grace_seconds,
                  "How long a task that left squeue may take to show its exit file (a shared file system's delay).");
}

}  // namespace tessaron::python
