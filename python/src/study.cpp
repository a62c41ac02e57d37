// SimulationStudy for Python: the same operations and keyword arguments,
// tables as DataFrames, results as dicts and numpy arrays.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "common.hpp"
#include "py_study.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/runs/executors.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::python {

namespace {

// Either spelling is accepted; giving both raises InvalidArgument. With neither given, None goes
// on to names_from_python. Errors from it name "nuisance_col" whichever spelling was used.
std::vector<std::string> nuisances(const py::object& nuisance_col, const py::object& nuisance_cols) {
  if (!nuisance_col.is_none() && !nuisance_cols.is_none()) {
    throw InvalidArgument("Give the nuisance inputs as nuisance_col or as nuisance_cols, not both.");
  }
  return names_from_python(nuisance_col.is_none() ? nuisance_cols : nuisance_col, "nuisance_col");
}

// A seed: None or a whole number from 0 to 2**64 - 1.
std::optional<std::uint64_t> optional_seed(const py::object& obj, const char* function) {
  if (obj.is_none()) return std::nullopt;
  // bool is rejected first because Python's bool is a subclass of int, so True would otherwise
  // pass as seed 1. Objects with __index__ (such as numpy integers) are accepted.
  if (PyBool_Check(obj.ptr()) || (!PyLong_Check(obj.ptr()) && !py::hasattr(obj, "__index__"))) {
    throw WrongType(fmt::format("{}() argument 'seed' must be int or None, not {}", function,
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  // PyNumber_Index returns a new reference; reinterpret_steal lets the py::int_ release it.
  const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(obj.ptr()));
  // The range is checked on Python ints, which have no size limit, so the cast below cannot
  // overflow. For example, -1 or 2**64 raise InvalidArgument naming the value.
  if (value < py::int_(0) || value > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    throw InvalidArgument(fmt::format("{}() argument 'seed' must be from 0 to 2**64 - 1, got {}", function,
                                      std::string(py::repr(value))));
  }
  return value.cast<std::uint64_t>();
}

// An optional text argument: None or a str.
std::optional<std::string> optional_text(const py::object& obj, const char* function, const char* argument) {
  if (obj.is_none()) return std::nullopt;
  // Only str passes; bytes and path objects raise WrongType naming the function, the argument and
  // the type given.
  if (!py::isinstance<py::str>(obj)) {
    throw WrongType(fmt::format("{}() argument '{}' must be str or None, not {}", function, argument,
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  return obj.cast<std::string>();
}

// Unlike optional_seed, bool is not rejected here and there is no range check; the cast to int
// does the conversion. Messages name only the argument, with no function.
std::optional<int> optional_int(const py::object& obj, const char* argument) {
  if (obj.is_none()) return std::nullopt;
  if (!PyLong_Check(obj.ptr()) && !py::hasattr(obj, "__index__")) {
    throw WrongType(fmt::format("{} must be a whole number or None, not {}", argument,
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  return obj.cast<int>();
}

// The arrays go through to_numpy and the model through py::cast. The four curve arrays are nested
// under "curves" rather than placed at the top level.
py::dict linear_results_to_python(const ahat::LinearPodResults& r) {
  py::dict out;
  out["poi_col"] = r.poi_col;
  out["threshold"] = r.threshold;
  out["xlog"] = r.xlog;
  out["ylog"] = r.ylog;
  out["X"] = to_numpy(r.X);
  out["y"] = to_numpy(r.y);
  out["X_eval"] = to_numpy(r.X_eval);
  out["model"] = py::cast(r.model);
  out["tau"] = r.tau;
  out["a50"] = r.a50;
  out["a90"] = r.a90;
  out["a90_95"] = r.a90_95;
  py::dict curves;
  curves["mean_response"] = to_numpy(r.curves.mean_response);
  curves["pod"] = to_numpy(r.curves.pod);
  curves["ci_lower"] = to_numpy(r.curves.ci_lower);
  curves["ci_upper"] = to_numpy(r.curves.ci_upper);
  out["curves"] = curves;
  return out;
}

// Keys are inserted in the order the map yields them, and Python dicts keep insertion order.
py::dict figures_to_python(const OrderedMap<std::string, std::shared_ptr<figure::Figure>>& figures) {
  py::dict out;
  for (const auto& [key, fig] : figures) out[py::str(key)] = figure_to_python(fig);
  return out;
}

// Builds a 4-tuple: model key, PoI tuple, nuisance tuple, frozenset of (name, value) slice pairs.
// Tuples and frozensets are hashable, so the result can be a dict key (layers 3 and 4). The
// frozenset also makes the key ignore slice order.
py::tuple spectrum_key_to_python(const SpectrumKey& key) {
  py::list slices;
  for (const auto& [name, value] : key.slices) slices.append(py::make_tuple(name, value));
  return py::make_tuple(model_key_to_python(key.model), py::tuple(py::cast(key.poi_cols)),
                        py::tuple(py::cast(key.nuisance_cols)), py::module_::import("builtins").attr("frozenset")(slices));
}

py::dict noise_record_to_python(const NoiseRecord& r) {
  py::dict out;
  out["residuals"] = to_numpy(r.residuals);
  out["bandwidth"] = r.bandwidth;
  out["dist_info"] = dist_info_to_python(r.dist_info);
  out["sobol_indices"] = optional_number_map_to_python(r.sobol_indices);
  return out;
}

py::dict curve_record_to_python(const CurveRecord& r) {
  py::dict out;
  out["X_eval"] = to_numpy(r.X_eval);
  py::list grids;
  for (const auto& g : r.poi_grids) grids.append(to_numpy(g));
  out["poi_grids"] = grids;
  py::dict ranges;
  // Each nuisance range becomes a (low, high) tuple keyed by input name.
  for (const auto& [name, range] : r.nuisance_ranges) ranges[py::str(name)] = py::make_tuple(range.first, range.second);
  out["nuisance_ranges"] = ranges;
  out["pod_curve"] = to_numpy(r.pod_curve);
  out["mean_curve"] = to_numpy(r.mean_curve);
  out["a90_95"] = r.a90_95;
  return out;
}

// Ranges of optimise: a dict name -> (min, max).
sampling::VariableRanges variable_ranges(const py::object& ranges) {
  // Any object with items() passes, not only dict, so mapping types are accepted; the rest is left
  // to ranges_from_python.
  if (!py::isinstance<py::dict>(ranges) && !py::hasattr(ranges, "items")) {
    throw WrongType("ranges must be a dictionary of input name to (min, max)");
  }
  return ranges_from_python(ranges, "ranges");
}

}  // namespace


namespace {

// Held by every bound method and property for the whole call. It takes the study's busy mutex
// without waiting; when another call holds it, Error is raised at once. It is not copyable because
// it owns the lock.
class StudyLock {
 public:
  explicit StudyLock(const PyStudy& study) : lock_(study.busy, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      throw Error("This SimulationStudy is busy with another call (from another thread or a callback); "
                  "a study serves one call at a time.");
    }
  }
  StudyLock(const StudyLock&) = delete;
  StudyLock& operator=(const StudyLock&) = delete;
  // The lines the call printed reach sys.stdout before Python goes on.
  ~StudyLock() {
    if (!lock_.owns_lock()) return;
    // Destructors are noexcept by default, so an exception escaping here would call
    // std::terminate. Swallowing it also keeps the result the call already has.
    try {
      drain_console();
    } catch (...) {  // a line that cannot be written is lost, not the call's result
    }
  }

 private:
  // Destroyed after the destructor body, so the console drains while busy is still held. Output of
  // one call is written before another call on the study can start.
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

void run_optimise(SimulationStudy& study, const py::object& executor, const sampling::VariableRanges& ranges,
                  OptimiseOptions options);

// Creates the SimulationStudy Python type. register_project and register_report fetch it with
// m.attr, so this must run before them.
void register_study(py::module_& m) {
  py::class_<PyStudy>(m, "SimulationStudy", R"doc(
One dataset of simulation runs and every analysis of it.

Ingest a table with add_data, check it with diagnose, propose new runs
with refine, compute the PoD with pod (and its bootstrap bounds), explore
thresholds with compute_pod_spectrum, draw the figures with visualise, or
run the classical linear analysis with linear_pod.
)doc")
      .def(py::init<>())
      .def_property(
          "inputs",
          [](const PyStudy& s) {
            // Getters lock too, because long calls run without the GIL. Reading a field during
            // such a call raises Error instead of racing with it.
            const StudyLock lock(s);
            // The lambda returns by value, so the vector is copied while the lock is held; the
            // conversion to a list works on that copy.
            return s.inputs;
          },
          [](PyStudy& s, const py::object& names) {
            const StudyLock lock(s);
            s.inputs = names_from_python(names, "inputs");
          },
          "Input column names, in order.")
      .def_property(
          "outcome",
          [](const PyStudy& s) {
            const StudyLock lock(s);
            return s.outcome;
          },
          [](PyStudy& s, const std::string& outcome) {
            const StudyLock lock(s);
            s.outcome = outcome;
          },
          "Outcome column name.")
      .def_property_readonly("data", [](const PyStudy& s) {
            // The DataFrame is built inside the lambda, so the whole conversion happens under the
            // lock.
            const StudyLock lock(s); return table_to_python(s.data); },
                             "Raw rows: the input columns, then the outcome (a DataFrame).")
      .def_property_readonly("clean_data", [](const PyStudy& s) {
            const StudyLock lock(s); return table_to_python(s.clean_data); },
                             "Rows that passed validation, as numbers, with the labels of data.")
      .def_property_readonly("removed_data", [](const PyStudy& s) {
            const StudyLock lock(s); return table_to_python(s.removed_data); },
                             "Rows validation removed, cells as they were.")
      .def_property_readonly("sufficiency_results",
                             [](const PyStudy& s) {
            const StudyLock lock(s); return table_to_python(s.sufficiency_results); },
                             "The latest diagnostics report.")
      .def_property_readonly(
          "pod_results",
          [](const PyStudy& s) -> py::object {
            const StudyLock lock(s);
            // None before the first pod call.
            return s.pod_results ? py::object(pod_results_to_python(*s.pod_results)) : py::object(py::none());
          },
          "The latest PoD analysis (a dict), or None.")
      .def_property_readonly("plots", [](const PyStudy& s) {
            const StudyLock lock(s); return figures_to_python(s.plots); },
                             "Figures of the latest visualise: model_selection, signal_model, pod_curve.")
      .def_property_readonly(
          "linear_pod_results",
          [](const PyStudy& s) -> py::dict {
            const StudyLock lock(s);
            // An empty dict, not None, before the first linear_pod; this differs from pod_results.
            return s.linear_pod_results ? linear_results_to_python(*s.linear_pod_results) : py::dict();
          },
          "The latest classical linear analysis (a dict; empty before the first).")
      .def_property_readonly("linear_plots", [](const PyStudy& s) {
            const StudyLock lock(s); return figures_to_python(s.linear_plots); },
                             "Figures of the latest visualise_linear: signal_model, pod_curve.")
      .def_property_readonly(
          "models_cache",
          [](const PyStudy& s) {
            const StudyLock lock(s);
            py::dict out;
            // Keys are built by model_key_to_python so they can be dict keys; values are cast one
            // by one.
            for (const auto& [k, v] : s.models_cache) out[model_key_to_python(k)] = py::cast(v);
            return out;
          },
          "Cache layer 1: every fitted mean model by key (family, degree).")
      .def_property_readonly("cv_scores_cache", [](const PyStudy& s) {
            const StudyLock lock(s); return scores_to_python(s.cv_scores_cache); },
                             "Cache layer 1: cross-validated mean squared error by key.")
      .def_property_readonly(
          "cv_winner_key",
          [](const PyStudy& s) -> py::object {
            const StudyLock lock(s);
            return s.cv_winner_key ? model_key_to_python(*s.cv_winner_key) : py::object(py::none());
          },
          "Cache layer 1: the key with the lowest score, or None.")
      .def_property_readonly(
          "variance_cache",
          [](const PyStudy& s) {
            const StudyLock lock(s);
            py::dict out;
            for (const auto& [k, v] : s.variance_cache) out[model_key_to_python(k)] = noise_record_to_python(v);
            return out;
          },
          "Cache layer 2: noise record per model key.")
      .def_property_readonly(
          "pod_curves_cache",
          [](const PyStudy& s) {
            const StudyLock lock(s);
            py::dict out;
            for (const auto& [k, v] : s.pod_curves_cache) {
              py::tuple spectrum = spectrum_key_to_python(k.spectrum);
              // Flattens the four-part spectrum key and appends the threshold into one 5-tuple. A
              // layer-3 key is thus the matching layer-4 key plus the threshold.
              out[py::make_tuple(spectrum[0], spectrum[1], spectrum[2], spectrum[3], k.threshold)] =
                  curve_record_to_python(v);
            }
            return out;
          },
          "Cache layer 3: curve record per (model, PoIs, nuisances, slices, threshold).")
      .def_property_readonly(
          "threshold_spectrum_cache",
          [](const PyStudy& s) {
            const StudyLock lock(s);
            py::dict out;
            for (const auto& [k, v] : s.threshold_spectrum_cache) out[spectrum_key_to_python(k)] = spectrum_to_python(v);
            return out;
          },
          "Cache layer 4: spectrum record per (model, PoIs, nuisances, slices).")
      .def("_clear_caches", [](PyStudy& s) {
        const StudyLock lock(s);
        s._clear_caches();
      })
      .def(
          "add_data",
          [](PyStudy& s, const py::object& df, const py::object& outcome_col, const py::object& input_cols,
             bool overwrite) {
            const StudyLock lock(s);
            AddDataOptions o;
            o.outcome_col = optional_text(outcome_col, "add_data", "outcome_col");
            // When input_cols is None, the default input_cols of AddDataOptions is left untouched.
            if (!input_cols.is_none()) o.input_cols = names_from_python(input_cols, "input_cols");
            o.overwrite = overwrite;
            // Argument checks on outcome_col and input_cols above run before the table is
            // converted, so a wrong argument type is reported before any table work.
            const DataTable table = table_from_python(df, "df");
            s.add_data(table, o);
          },
          py::arg("df"), py::arg("outcome_col") = py::none(), py::arg("input_cols") = py::none(),
          py::arg("overwrite") = false,
          "Ingests a DataFrame or a mapping of column name to sequence: initialises when the study has no data or "
          "overwrite is set, appends otherwise.")
      .def(
          "get_unassigned_parameters",
          [](const PyStudy& s, const py::object& poi_cols, const py::object& nuisance_cols) {
            const StudyLock lock(s);
            // nuisance_cols defaults to None, which is handed to names_from_python as it is.
            return s.get_unassigned_parameters(names_from_python(poi_cols, "poi_cols"),
                                               names_from_python(nuisance_cols, "nuisance_cols"));
          },
          py::arg("poi_cols"), py::arg("nuisance_cols") = py::none(), "The inputs that are neither PoIs nor nuisances, in input order (the sliced inputs).")
      .def(
          "get_data_summary",
          [](const PyStudy& s, const std::string& col_name) {
            const StudyLock lock(s);
            py::dict out;
            for (const auto& [k, v] : s.get_data_summary(col_name)) {
              // A NaN statistic becomes None. For example, a column with no numeric cells gives
              // {'min': None, ...} for each key the study returns.
              out[py::str(k)] = std::isnan(v) ? py::object(py::none()) : py::object(py::float_(v));
            }
            return out;
          },
          py::arg("col_name"), "min, median and max of a column (None when it holds no numbers).")
      .def(
          "_validate", [](PyStudy& s) {
            const StudyLock lock(s); run_released([&] { s._validate(); }); })
      .def(
          "diagnose",
          [](PyStudy& s, double max_gap_ratio, double min_r2_score, double max_avg_cv, double max_max_cv) {
            const StudyLock lock(s);
            // The thresholds are built before the work starts, so a rejected value raises before
            // any diagnostics run.
            const auto t = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv);
            return table_to_python(run_released([&] { return s.diagnose(t); }));
          },
          py::arg("max_gap_ratio") = 0.2, py::arg("min_r2_score") = 0.5, py::arg("max_avg_cv") = 0.15,
          py::arg("max_max_cv") = 0.3, "Runs the sufficiency diagnostics and returns the report.")
      .def(
          "refine",
          [](PyStudy& s, std::int64_t n_points, double max_gap_ratio, double min_r2_score, double max_avg_cv,
             double max_max_cv) {
            const StudyLock lock(s);
            const RefineOptions o{.n_points = n_points,
                                  .thresholds = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv)};
            return table_to_python(run_released([&] { return s.refine(o); }));
          },
          py::arg("n_points") = 10, py::arg("max_gap_ratio") = 0.2, py::arg("min_r2_score") = 0.5,
          py::arg("max_avg_cv") = 0.15, py::arg("max_max_cv") = 0.3,
          "Proposes new simulation points for the failed diagnostics.")
      .def(
          "optimise",
          [](PyStudy& s, const py::object& executor, const py::object& ranges, const py::object& outcome_col,
             std::int64_t n_start, std::int64_t n_step, std::int64_t max_iter, const py::object& max_hours,
             double max_gap_ratio, double min_r2_score, double max_avg_cv, double max_max_cv) {
            const StudyLock lock(s);
            OptimiseOptions o;
            o.outcome_col = optional_text(outcome_col, "optimise", "outcome_col");
            o.n_start = n_start;
            o.n_step = n_step;
            o.max_iter = max_iter;
            // None leaves the default of OptimiseOptions. Anything else must convert to float, or
            // pybind11's cast raises.
            if (!max_hours.is_none()) o.max_hours = max_hours.cast<double>();
            o.thresholds = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv);
            // The ranges are converted here, after the other options and before run_optimise, so a
            // bad ranges argument raises before any run starts. The StudyLock stays held for the
            // whole search.
            run_optimise(s, executor, variable_ranges(ranges), o);
          },
          py::arg("executor"), py::arg("ranges"), py::arg("outcome_col") = py::none(), py::arg("n_start") = 20,
          py::arg("n_step") = 10, py::arg("max_iter") = 5, py::arg("max_hours") = py::none(),
          py::arg("max_gap_ratio") = 0.2, py::arg("min_r2_score") = 0.5, py::arg("max_avg_cv") = 0.15,
          py::arg("max_max_cv") = 0.3,
          "Runs the adaptive search with an executor (or a command text) and replaces the data with its result. "
          "Ctrl-C stops it after the current batch, keeps the runs gathered and then raises KeyboardInterrupt.")
      .def(
          "compute_pod_spectrum",
          [](PyStudy& s, const py::object& poi_col, const py::object& nuisance_col, const py::object& slice_values,
             int n_threshold_points, double bandwidth_ratio, const std::string& model_override,
             const py::object& force_degree, const py::object& nuisance_cols) {
            const StudyLock lock(s);
            SpectrumOptions o;
            // Rejects nuisance_col and nuisance_cols given together before any other option is
            // read.
            o.nuisance_cols = nuisances(nuisance_col, nuisance_cols);
            o.slice_values = slices_from_python(slice_values);
            o.n_threshold_points = n_threshold_points;
            o.bandwidth_ratio = bandwidth_ratio;
            o.model_override = model_override;
            o.force_degree = optional_int(force_degree, "force_degree");
            const auto pois = names_from_python(poi_col, "poi_col");
            return spectrum_to_python(run_released([&] { return s.compute_pod_spectrum(pois, o); }));
          },
          py::arg("poi_col"), py::arg("nuisance_col") = py::none(), py::arg("slice_values") = py::none(),
          py::arg("n_threshold_points") = 100, py::arg("bandwidth_ratio") = 0.1, py::arg("model_override") = "auto",
          py::arg("force_degree") = py::none(), py::kw_only(), py::arg("nuisance_cols") = py::none(),
          "The PoD of every grid point at thresholds spanning the outcome's range (cache layer 4).")
      .def(
          "estimate_compute_time",
          [](const PyStudy& s, const std::string& model_type, int n_boot, int n_nuisances,
             const py::object& n_jobs) {
            const StudyLock lock(s);
            return s.estimate_compute_time(model_type, n_boot, n_nuisances, optional_int(n_jobs, "n_jobs"));
          },
          py::arg("model_type"), py::arg("n_boot"), py::arg("n_nuisances"), py::arg("n_jobs") = py::none(),
          "Seconds a fit (n_boot 0) or a bootstrap is expected to take.")
      .def(
          "pod",
          [](PyStudy& s, const py::object& poi_col, double threshold, const py::object& nuisance_col,
             const py::object& slice_values, double bandwidth_ratio, int n_boot, const std::string& model_override,
             const py::object& force_degree, const py::object& n_jobs, const py::object& progress,
             const py::object& nuisance_cols, const std::string& bound, int calibration_studies,
             std::uint64_t calibration_seed, const py::object& seed, bool verbose) {
            const StudyLock lock(s);
            // Lives on this frame for the whole call. o.cancel points into it, so that pointer is
            // valid only until this lambda returns, which happens after run_released.
            CallContext context;
            PodOptions o;
            o.nuisance_cols = nuisances(nuisance_col, nuisance_cols);
            o.slice_values = slices_from_python(slice_values);
            o.bandwidth_ratio = bandwidth_ratio;
            o.n_boot = n_boot;
            o.model_override = model_override;
            o.force_degree = optional_int(force_degree, "force_degree");
            o.n_jobs = optional_int(n_jobs, "n_jobs");
            // Quiet without a callable: the library then reports nothing.
            if (verbose || !progress.is_none()) o.progress = progress_callback(progress, context);
            o.cancel = &context.cancel;
            o.bound = bound;
            o.calibration_studies = calibration_studies;
            o.calibration_seed = calibration_seed;
            // None gives nullopt, so each call draws afresh; an int fixes the bootstrap draws.
            o.seed = optional_seed(seed, "pod");
            o.verbose = verbose;
            const auto pois = names_from_python(poi_col, "poi_col");
            return pod_results_to_python(run_released(context, [&] { return s.pod(pois, threshold, o); }));
          },
          py::arg("poi_col"), py::arg("threshold"), py::arg("nuisance_col") = py::none(),
          py::arg("slice_values") = py::none(), py::arg("bandwidth_ratio") = 0.1, py::arg("n_boot") = 1000,
          py::arg("model_override") = "auto", py::arg("force_degree") = py::none(), py::arg("n_jobs") = py::none(),
          py::kw_only(), py::arg("progress") = py::none(), py::arg("nuisance_cols") = py::none(),
          py::arg("bound") = "bootstrap", py::arg("calibration_studies") = 200, py::arg("calibration_seed") = 42,
          py::arg("seed") = py::none(), py::arg("verbose") = true,
          R"doc(The PoD over one or two PoIs at one threshold.

seed (an int) makes the bootstrap repeat: the same seed gives the same
bounds on any n_jobs; None (the default) draws afresh each call.
verbose=False prints no progress lines and no bootstrap progress.
The result holds a50 and a90 (where the PoD curve first reaches 0.5 and
0.9) and a90_95 (where the lower 95 % bound reaches 0.9; without a
bootstrap the a90 of the curve); ci_lower and ci_upper are NaN-filled
without a bootstrap.

Nuisance inputs (nuisance_col, or its alias nuisance_cols) are integrated
over, the other inputs held at slice_values (default: their median). With
n_boot > 0 also the bootstrap bounds and the a90/95 point; progress, when
given, is called as progress(done, total) after each iteration; Ctrl-C
cancels the bootstrap (KeyboardInterrupt; the study's results stay as
they were). bound="calibrated" (one PoI, n_boot > 0) adds a90_95_calibrated
from a coverage check of calibration_studies synthetic studies;
bound="leave-one-out" runs the whole analysis with residuals brought to
the errors' scale by the fit's leverage and the error distribution fitted
to them scaled without their own weight. Returns the result
record as a dict.)doc")
      .def(
          "check_coverage",
          [](PyStudy& s, int n_studies, int n_boot, double target_pod, std::uint64_t seed, const py::object& n_jobs,
             const py::object& factors, const py::object& scheme, bool own_residual_in_noise,
             const py::object& progress) {
            const StudyLock lock(s);
            CallContext context;
            pod::CoverageOptions o;
            // Written as a negated range test so NaN fails too, because every comparison with NaN
            // is false. For example, 0.9 passes, while 0, 1.0 and nan raise.
            if (!(target_pod > 0.0 && target_pod < 1.0)) {
              throw InvalidArgument(fmt::format("check_coverage() argument 'target_pod' must lie between 0 and 1 "
                                                "(exclusive), got {}", repr(target_pod)));
            }
            o.n_studies = n_studies;
            o.n_boot = n_boot;
            o.target_pod = target_pod;
            o.seed = seed;
            o.n_jobs = optional_int(n_jobs, "n_jobs");
            // None keeps the default factors of CoverageOptions.
            if (!factors.is_none()) o.factors = doubles_from_python(factors, "factors");
            o.scheme = scheme_from_python(scheme);
            o.own_residual_in_noise = own_residual_in_noise;
            // Unlike pod, the callback is installed even when progress is None.
            o.progress = progress_callback(progress, context);
            o.cancel = &context.cancel;
            return coverage_report_to_python(run_released(context, [&] { return s.check_coverage(o); }));
          },
          py::arg("n_studies") = 200, py::arg("n_boot") = 200, py::arg("target_pod") = 0.9, py::arg("seed") = 42,
          py::arg("n_jobs") = py::none(), py::arg("factors") = py::none(), py::arg("scheme") = py::none(),
          py::arg("own_residual_in_noise") = false, py::kw_only(), py::arg("progress") = py::none(),
          "How often the latest analysis' a90/95 point covers the a90 of its own fitted model, over synthetic "
          "studies; progress(done, total) per study; Ctrl-C cancels.")
      .def(
          "update_slice",
          [](PyStudy& s, const py::object& slice_values) -> py::dict {
            const StudyLock lock(s);
            const auto slices = slices_from_python(slice_values);
            auto r = run_released([&] { return s.update_slice(slices); });
            // update_slice yields an empty optional before any analysis; that becomes {} rather
            // than None.
            return r ? pod_results_to_python(*r) : py::dict();
          },
          py::arg("slice_values"), "Re-runs the latest analysis at new slice values; {} before any analysis.")
      .def(
          "visualise",
          [](PyStudy& s, bool show, const py::object& save_path) {
            const StudyLock lock(s);
            std::optional<std::string> path;
            // The path goes through py::str, so a pathlib.Path or any object with a str form is
            // accepted.
            if (!save_path.is_none()) path = py::str(save_path).cast<std::string>();
            run_released([&] { s.visualise(show, path); });
          },
          py::arg("show") = true, py::arg("save_path") = py::none(),
          "Draws the figure set into plots; with save_path writes {save_path}_model_selection.png, _signal.png "
          "and _pod.png; with show opens them in the desktop's image viewer when a display is available.")
      .def(
          "linear_pod",
          [](PyStudy& s, const std::string& poi_col, double threshold, bool xlog, bool ylog, int n_boot,
             const py::object& n_jobs, const py::object& seed, const py::object& unit) {
            const StudyLock lock(s);
            // n_jobs is checked here, inside the initializer; seed and unit are checked after it.
            LinearPodOptions o{.xlog = xlog, .ylog = ylog, .n_boot = n_boot, .n_jobs = optional_int(n_jobs, "n_jobs")};
            o.seed = optional_seed(seed, "linear_pod");
            // No unit gives an empty string, so nothing is written after the printed a90/95.
            o.unit = optional_text(unit, "linear_pod", "unit").value_or("");
            return linear_results_to_python(run_released([&] { return s.linear_pod(poi_col, threshold, o); }));
          },
          py::arg("poi_col"), py::arg("threshold"), py::arg("xlog") = false, py::arg("ylog") = false,
          py::arg("n_boot") = 1000, py::arg("n_jobs") = py::none(), py::kw_only(), py::arg("seed") = py::none(),
          py::arg("unit") = py::none(),
          "The classical linear a-hat versus a analysis of one PoI. The result holds a50, a90 (PoD curve) and "
          "a90_95 (lower bound); unit (e.g. \"mm\") is written after the printed a90/95, which otherwise has none; "
          "seed makes the bootstrap repeat.")
      .def(
          "visualise_linear",
          [](PyStudy& s, bool show, const py::object& save_path) {
            const StudyLock lock(s);
            std::optional<std::string> path;
            if (!save_path.is_none()) path = py::str(save_path).cast<std::string>();
            run_released([&] { s.visualise_linear(show, path); });
          },
          py::arg("show") = true, py::arg("save_path") = py::none(),
          "Draws the linear analysis' figures; with save_path writes {save_path}_linear_signal.png and "
          "_linear_pod.png.")
      .def("__repr__", [](const PyStudy& s) {
            // repr takes the lock as well, so printing a study that another call is using raises
            // Error instead of reading it mid-change.
            const StudyLock lock(s);
        return fmt::format("<SimulationStudy outcome={} inputs={} rows={}>", repr(s.outcome), repr(s.inputs),
                           s.data.n_rows());
      });
}

}  // namespace tessaron::python
