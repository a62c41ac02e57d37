// The modules diagnostics, sampling, executors and adaptive for Python
// (the per-point executors are in executors.cpp).
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common.hpp"
#include "executor_call.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/design/adaptive.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/runs/executors.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::python {

namespace {

using executors::Executor;

// Lets Python classes derive from Executor and implement run(samples).
class PyExecutor : public Executor {
 public:
  // Python subclasses are built through this default constructor. pybind11 creates a PyExecutor in
  // place of Executor when a Python class derives from it.
  PyExecutor() = default;
  // run() is reached from the worker thread inside run_released, which holds no GIL, so the GIL is
  // taken first.
  DataTable run(const DataTable& samples) override {
    py::gil_scoped_acquire acquire;
    // Console lines printed by the library before this batch are flushed ahead of anything the
    // Python run() prints.
    drain_console();
    // get_override looks only for a run defined in Python. The bound C++ run does not count, so a
    // subclass without its own run gets a null function and the InvalidArgument below.
    py::function override = py::get_override(static_cast<const Executor*>(this), "run");
    if (!override) throw InvalidArgument("Executor subclasses must implement run(samples).");
    py::object result = override(table_to_python(samples));
    // Returning None gives an empty table, which the bound run documents as a failed simulation.
    if (result.is_none()) return DataTable();
    // The label names the source in conversion errors, so a wrong return type is reported as
    // coming from run().
    return table_from_python(result, "The result of run()");
  }
};

// A FunctionExecutor whose solver is a Python callable, called with the GIL
// held and the row as a dict (column name -> value, every batch column).
class PyFunctionExecutor : public executors::FunctionExecutor {
 public:
  // The lambda captures `this`, and the base stores it as the solver. It calls func_ only when a
  // batch runs, by which time func_ has been initialised.
  PyFunctionExecutor(py::object func, std::string outcome_col)
      // The solver runs only after construction, when func_ exists.
      : FunctionExecutor([this](const executors::SolverRow& row) { return call(row); }, std::move(outcome_col)),
        func_(std::move(func)) {}

  // The returned reference is to the stored callable, so solver_func reads back as the same Python
  // object that was passed in.
  [[nodiscard]] const py::object& func() const { return func_; }
  /// The rows whose solver raised, with the error text, in call order.
  [[nodiscard]] py::list failures() const {
    // Each entry pairs the dict the solver received with its message. Changes the solver made to
    // that dict show here too, because the same dict object is stored.
    py::list out;
    for (const auto& [record, message] : failures_) {
      py::dict item;
      item["row"] = record;
      item["error"] = message;
      out.append(item);
    }
    return out;
  }

 private:
  double call(const executors::SolverRow& row) {
    // A raised cancel flag (Ctrl-C) stops the batch before its next point.
    if (cancelled()) throw Error("interrupted by the user");
    // The GIL is taken only after the cancel check, so an interrupted batch does not wait on
    // Python.
    py::gil_scoped_acquire acquire;
    drain_console();  // lines printed before this call come first
    py::dict record;
    // Every column of the row is converted, not only the input columns, so the solver sees the
    // whole record.
    for (const auto& [name, cell] : row.record()) record[py::str(name)] = cell_to_python(cell);
    py::object result;
    try {
      result = func_(record);
    } catch (py::error_already_set& e) {
      // A KeyError for a name the batch lacks is the solver asking for an
      // absent column.
      if (e.matches(PyExc_KeyError)) {
        // The KeyError branch applies only when the exception has exactly one text argument that
        // is not a key of the record. For example, row["depth"] on a batch without depth becomes
        // MissingColumn("depth"), while any other KeyError falls through as a row failure.
        py::tuple args = e.value().attr("args");
        if (args.size() == 1 && py::isinstance<py::str>(args[0]) && !record.contains(args[0])) {
          throw executors::MissingColumn(args[0].cast<std::string>());
        }
      }
      // For example, raise ValueError("bad mesh") gives "ValueError: bad mesh", and a bare raise
      // ValueError() gives just "ValueError".
      const std::string type = py::str(e.type().attr("__name__"));
      const std::string text = py::str(e.value());
      const std::string message = text.empty() ? type : fmt::format("{}: {}", type, text);
      // Ctrl-C, SystemExit and the like end the batch; an ordinary
      // exception is that one run's failure: its row gets no outcome (so
      // validation puts it among the failed points) and the message stays.
      if (!e.matches(PyExc_Exception)) throw Error(message);
      // The failure is recorded before printing, so failures lists every row that raised an
      // Exception in the order it was called.
      failures_.emplace_back(record, message);
      // This builds a "name=value" list joined by ", " over every column, with values shown
      // through repr().
      std::string point;
      for (const auto& [name, cell] : row.record()) {
        point += fmt::format("{}{}={}", point.empty() ? "" : ", ", name, repr(cell));
      }
      console::print(fmt::format("Simulation failed at ({}): {}", point, message));
      // NaN leaves the row without an outcome, so the batch goes on and later validation counts it
      // as failed.
      return std::numeric_limits<double>::quiet_NaN();
    }
    // A None result also gives NaN. Unlike an exception, it is neither stored in failures_ nor
    // printed.
    if (result.is_none()) return std::numeric_limits<double>::quiet_NaN();
    try {
      // A result that cannot be cast to a double raises WrongType out of the solver. It is not
      // recorded as a row failure, so it stops the batch.
      return result.cast<double>();
    } catch (py::cast_error&) {
      throw WrongType(fmt::format("solver_func returned {}, which is not a number",
                                  std::string(py::repr(result))));
    }
  }

  py::object func_;
  // Entries are appended in call order.
  std::vector<std::pair<py::dict, std::string>> failures_;
};

// The executor argument: an Executor, or a command text (nullptr returned,
// `command` filled).
Executor* executor_from_python(const py::object& obj, std::string& command) {
  // A text is handed back through `command`. The null return tells the callers to use the
  // library's command-text overloads instead of an Executor.
  if (py::isinstance<py::str>(obj)) {
    command = obj.cast<std::string>();
    return nullptr;
  }
  // Anything that is neither a text nor an Executor instance, Python subclasses included, raises
  // WrongType naming its type.
  if (!py::isinstance<Executor>(obj)) {
    throw WrongType(fmt::format("executor must be an Executor or a command text, not {}",
                                std::string(py::str(py::type::of(obj).attr("__name__")))));
  }
  // The pointer is borrowed from the Python object, which the caller's argument keeps alive for
  // the whole call.
  return obj.cast<Executor*>();
}

// A dict is read as name to (min, max). Any object with both `columns` and `iloc` is treated as a
// DataFrame with Name, Min and Max rows. The result is one alternative of the Ranges variant.
adaptive::Ranges ranges_variant(const py::object& ranges) {
  if (py::isinstance<py::dict>(ranges)) return ranges_from_python(ranges, "ranges");
  if (py::hasattr(ranges, "columns") && py::hasattr(ranges, "iloc")) return table_from_python(ranges, "ranges");
  throw WrongType("The input 'ranges' must be a dictionary or a data table (DataFrame).");
}

// The dict uses the record's field names as keys, so the Python view matches the C++ record one
// for one.
py::dict coverage_to_python(const diagnostics::CoverageRecord& r) {
  py::dict out;
  out["min"] = r.min;
  out["max"] = r.max;
  out["max_gap_ratio"] = r.max_gap_ratio;
  out["sufficient_coverage"] = r.sufficient_coverage;
  return out;
}

// bool is tested first because Python's True passes PyLong_Check and would otherwise count as 1.
std::int64_t design_count(const py::object& n) {
  if (PyBool_Check(n.ptr())) throw WrongType("n must be a whole number, not bool");
  // Ints and objects with __index__ are cast to int64. For example, 12 is returned as is, while 0
  // or -3 are passed as doubles to sampling::design_count, which decides their fate.
  if (PyLong_Check(n.ptr()) || py::hasattr(n, "__index__")) {
    const auto v = n.cast<std::int64_t>();
    if (v < 1) return sampling::design_count(static_cast<double>(v));
    return v;
  }
  // A float such as 10.0 goes to sampling::design_count, which turns it into the count.
  if (PyFloat_Check(n.ptr())) return sampling::design_count(n.cast<double>());
  // Any other type raises WrongType; for example, n="10" reports "not str".
  throw WrongType(fmt::format("n must be a whole number, not {}", std::string(py::str(py::type::of(n).attr("__name__")))));
}

}  // namespace

// Order matters here. The context is created first, options.cancel points at its flag, and the
// ExecutorCall binds the executor before run_released drops the GIL. The binding's destructor then
// undoes it after the run, with the GIL held again.
void run_optimise(SimulationStudy& study, const py::object& executor, const sampling::VariableRanges& ranges,
                  OptimiseOptions options) {
  std::string command;
  Executor* e = executor_from_python(executor, command);
  CallContext context;
  // The study's own loop also sees the flag, so Ctrl-C can stop a command-text run that has no
  // executor to bind.
  options.cancel = &context.cancel;
  // The const local lives until the function returns, so the binding spans the whole released run,
  // including when it throws.
  const ExecutorCall call(e, context);
  run_released(context, [&] {
    if (e) {
      study.optimise(*e, ranges, options);
    } else {
      study.optimise(command, ranges, options);
    }
  });
}

void register_modules(py::module_& m) {
  // --- diagnostics ------------------------------------------------------------
  auto d = m.def_submodule("diagnostics", "Validation of simulation data and the sample-sufficiency diagnostics.");
  // The same exception class is exposed under both names, so catching diagnostics.ValidationError
  // also catches errors raised elsewhere in the module.
  d.attr("ValidationError") = m.attr("ValidationError");
  d.def(
      "validate_simulation",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col) {
        // Tables and column names are converted while the GIL is still held. Only the pure C++
        // work inside run_released runs without it.
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        // This overload of run_released takes no context, since no executor is involved here.
        auto r = run_released([&] { return diagnostics::validate_simulation(table, inputs, outcome_col); });
        // The return is a 2-tuple (clean, removed), each converted back to a Python table.
        return py::make_tuple(table_to_python(r.clean), table_to_python(r.removed));
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"),
      "(clean table, removed rows); ValidationError when the data cannot be analysed.");
  d.def(
      "sample_sufficiency",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col, bool skip_validation,
         double max_gap_ratio, double min_r2_score, double max_avg_cv, double max_max_cv) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        // The four threshold arguments are combined by the common helper, with the same defaults
        // as generate_targeted_samples and run_adaptive_search.
        const diagnostics::SufficiencyOptions o{
            .skip_validation = skip_validation,
            .thresholds = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv)};
        // The report table is built with the GIL released and converted back after it is taken
        // again.
        return table_to_python(run_released([&] { return diagnostics::sample_sufficiency(table, inputs, outcome_col, o); }));
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("skip_validation") = false,
      py::arg("max_gap_ratio") = 0.2, py::arg("min_r2_score") = 0.5, py::arg("max_avg_cv") = 0.15,
      py::arg("max_max_cv") = 0.3, "The six-column sufficiency report.");
  d.def(
      "_check_input_coverage",
      [](const py::object& df, const py::object& input_cols, double max_gap_ratio) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        py::dict out;
        // This runs with the GIL held. The result maps each input name to its coverage record,
        // turned into a nested dict keyed by column name.
        for (const auto& [name, r] : diagnostics::_check_input_coverage(table, inputs, max_gap_ratio)) {
          out[py::str(name)] = coverage_to_python(r);
        }
        return out;
      },
      py::arg("df"), py::arg("input_cols"), py::arg("max_gap_ratio") = 0.2);
  d.def(
      "_check_model_fit",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col, double min_r2_score) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        // The fit check runs released. Its record is unpacked into a plain dict with the GIL held
        // again.
        const auto r = run_released([&] { return diagnostics::_check_model_fit(table, inputs, outcome_col, min_r2_score); });
        py::dict out;
        out["model_type"] = r.model_type;
        out["cv_folds"] = r.cv_folds;
        out["mean_r2_score"] = r.mean_r2_score;
        out["stable_fit"] = r.stable_fit;
        return out;
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("min_r2_score") = 0.5);
  d.def(
      "_check_bootstrap_convergence",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col, int n_bootstraps,
         double max_avg_cv, double max_max_cv) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        // n_bootstraps and the two CV limits go straight into BootstrapOptions; there is no
        // threshold helper here.
        const diagnostics::BootstrapOptions o{.n_bootstraps = n_bootstraps, .max_avg_cv = max_avg_cv, .max_max_cv = max_max_cv};
        const auto r = run_released([&] { return diagnostics::_check_bootstrap_convergence(table, inputs, outcome_col, o); });
        py::dict out;
        out["bootstrap_iterations"] = r.bootstrap_iterations;
        out["avg_relative_width"] = r.avg_relative_width;
        out["max_relative_width"] = r.max_relative_width;
        out["avg_converged"] = r.avg_converged;
        out["max_converged"] = r.max_converged;
        out["converged"] = r.converged;
        return out;
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("n_bootstraps") = 100,
      py::arg("max_avg_cv") = 0.15, py::arg("max_max_cv") = 0.3);

  // --- sampling ---------------------------------------------------------------
  auto s = m.def_submodule("sampling", "Latin hypercube experimental designs.");
  s.def(
      "generate_lhs",
      [](const py::object& n, const py::object& ranges, const py::object& seed) {
        // The count is checked before seed and ranges, so a bad n is reported first.
        const std::int64_t count = design_count(n);
        std::optional<std::uint64_t> sd;
        // A seed is cast to an unsigned 64-bit value, so a negative or non-integer seed fails in
        // pybind11's cast. None leaves the design unseeded.
        if (!seed.is_none()) sd = seed.cast<std::uint64_t>();
        const adaptive::Ranges r = ranges_variant(ranges);
        // std::visit calls the generate_lhs overload that matches the Ranges alternative: the dict
        // form or the table form.
        return table_to_python(std::visit([&](const auto& form) { return sampling::generate_lhs(count, form, sd); }, r));
      },
      py::arg("n"), py::arg("ranges"), py::arg("seed") = py::none(),
      "n design points over ranges: a dict name -> (min, max) or a DataFrame with Name, Min and Max.");

  // --- executors --------------------------------------------------------------
  auto e = m.def_submodule("executors", "Adapters from a batch of input points to the simulated points.");
  // Registering PyExecutor as the alias is what lets a Python class derive from Executor and have
  // its run() called from C++.
  py::class_<Executor, PyExecutor>(e, "Executor",
                                   "Base of the executors; a Python subclass implements run(samples) -> DataFrame.")
      .def(py::init<>())
      .def(
          "run",
          [](Executor& self, const py::object& samples) {
            // The samples are converted before the binding, so a conversion error leaves the
            // executor untouched.
            const DataTable table = table_from_python(samples, "samples");
            CallContext context;
            // This binds self's cancel flag, and for the per-point executors its progress
            // callable, for the length of this one run.
            const ExecutorCall call(&self, context);
            // self.run is virtual. A Python subclass lands in PyExecutor::run, which takes the GIL
            // back on the worker thread.
            return table_to_python(run_released(context, [&] { return self.run(table); }));
          },
          py::arg("samples"), "The batch with the outcome added, or an empty table when the simulation failed.");
  py::class_<PyFunctionExecutor, Executor>(e, "FunctionExecutor",
                                           "Calls solver_func(row) once per row (row: dict column -> value) and "
                                           "adds its results as the column outcome_col; None, NaN or an exception "
                                           "fails that row (kept in failures) and the batch goes on.")
      .def(py::init([](py::object solver_func, std::string outcome_col) {
             // The callable check happens at construction, before any batch runs, rather than at
             // the first row.
             if (!PyCallable_Check(solver_func.ptr())) throw WrongType("solver_func must be callable");
             return std::make_unique<PyFunctionExecutor>(std::move(solver_func), std::move(outcome_col));
           }),
           py::arg("solver_func"), py::arg("outcome_col"))
      .def_property_readonly("solver_func", &PyFunctionExecutor::func, "The solver function.")
      .def_property_readonly("failures", &PyFunctionExecutor::failures,
                             "Rows whose solver raised: a list of {'row': dict, 'error': 'Type: message'}; those rows "
                             "got no outcome and count as failed runs.")
      .def_readwrite("outcome_col", &PyFunctionExecutor::outcome_col, "Name of the column the solver's results are written to.");
  py::class_<executors::CLIExecutor, Executor>(e, "CLIExecutor",
                                               "Runs an external program on CSV exchange files ({input}, {output}).")
      .def(py::init<std::string, std::string, std::string>(), py::arg("command_template"),
           py::arg("input_path") = executors::kDefaultInputPath, py::arg("output_path") = executors::kDefaultOutputPath)
      .def_readwrite("command_template", &executors::CLIExecutor::command_template, "The command line, with {input} and {output} standing for the exchange files.")
      .def_readwrite("input_path", &executors::CLIExecutor::input_path, "Path of the CSV file the batch is written to.")
      .def_readwrite("output_path", &executors::CLIExecutor::output_path, "Path of the CSV file the program writes its results to.")
      .def("command_text", &executors::CLIExecutor::command_text, "The command line with the exchange file paths filled in.")
      .def("command_words", &executors::CLIExecutor::command_words, "The command line split into words by POSIX shell rules (no shell runs it).");
  py::class_<executors::MatlabExecutor, executors::CLIExecutor>(e, "MatlabExecutor",
                                                                "Runs a MATLAB wrapper function in batch mode.")
      .def(py::init<const std::string&, std::string, std::string>(), py::arg("wrapper_name"),
           py::arg("input_path") = executors::kDefaultInputPath, py::arg("output_path") = executors::kDefaultOutputPath);
  // This runs after Executor is registered, because pybind11 needs a base class registered before
  // the classes that derive from it.
  register_point_executors(e);

  // --- adaptive ---------------------------------------------------------------
  auto a = m.def_submodule("adaptive", "Targeted refinement samples and the adaptive search loop.");
  a.def(
      "generate_targeted_samples",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col, std::int64_t n_new_per_fix,
         const py::object& failed_data, double distance_threshold, double max_gap_ratio, double min_r2_score,
         double max_avg_cv, double max_max_cv) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        const adaptive::TargetedSamplesOptions o{
            .n_new_per_fix = n_new_per_fix,
            .failed_data = optional_table(failed_data, "failed_data"),
            .distance_threshold = distance_threshold,
            .thresholds = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv)};
        // The targeted samples are generated with the GIL released, and the new points come back
        // as a Python table.
        return table_to_python(
            run_released([&] { return adaptive::generate_targeted_samples(table, inputs, outcome_col, o); }));
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("n_new_per_fix") = 10,
      py::arg("failed_data") = py::none(), py::arg("distance_threshold") = 0.05, py::arg("max_gap_ratio") = 0.2,
      py::arg("min_r2_score") = 0.5, py::arg("max_avg_cv") = 0.15, py::arg("max_max_cv") = 0.3, "New simulation points for the failed diagnostics: gap fillers and high-uncertainty points, n_new_per_fix per issue, away from failed_data.");
  a.def(
      "_fill_gaps",
      [](const py::object& df, const std::string& target_col, const py::object& all_inputs, std::int64_t n,
         const py::object& graveyard, double threshold) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(all_inputs, "all_inputs");
        // optional_table converts graveyard, which may be None. It is converted before the GIL is
        // released.
        const adaptive::GraveyardOptions o{.graveyard = optional_table(graveyard, "graveyard"), .threshold = threshold};
        return table_to_python(run_released([&] { return adaptive::_fill_gaps(table, target_col, inputs, n, o); }));
      },
      py::arg("df"), py::arg("target_col"), py::arg("all_inputs"), py::arg("n"), py::arg("graveyard") = py::none(),
      py::arg("threshold") = 0.05);
  a.def(
      "_sample_uncertainty",
      [](const py::object& df, const py::object& input_cols, const std::string& outcome_col, std::int64_t n,
         const py::object& graveyard, double threshold) {
        const DataTable table = table_from_python(df, "df");
        const auto inputs = names_from_python(input_cols, "input_cols");
        const adaptive::GraveyardOptions o{.graveyard = optional_table(graveyard, "graveyard"), .threshold = threshold};
        return table_to_python(
            run_released([&] { return adaptive::_sample_uncertainty(table, inputs, outcome_col, n, o); }));
      },
      py::arg("df"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("n"), py::arg("graveyard") = py::none(),
      py::arg("threshold") = 0.05);
  a.def(
      "_filter_by_graveyard",
      [](const py::object& candidates, const py::object& graveyard, const py::object& input_cols, double threshold) {
        const DataTable c = table_from_python(candidates, "candidates");
        const DataTable g = optional_table(graveyard, "graveyard");
        // This one runs with the GIL held; it is not wrapped in run_released.
        return table_to_python(
            adaptive::_filter_by_graveyard(c, g, names_from_python(input_cols, "input_cols"), {.threshold = threshold}));
      },
      py::arg("candidates"), py::arg("graveyard"), py::arg("input_cols"), py::arg("threshold") = 0.05);
  a.def(
      "_validate_executor_output",
      [](const py::object& results, const py::object& expected_samples, const py::object& input_cols,
         const std::string& outcome_col) {
        // Nothing is returned to Python: the call either completes or raises from the library.
        adaptive::_validate_executor_output(table_from_python(results, "results"),
                                            table_from_python(expected_samples, "expected_samples"),
                                            names_from_python(input_cols, "input_cols"), outcome_col);
      },
      py::arg("results"), py::arg("expected_samples"), py::arg("input_cols"), py::arg("outcome_col"));
  a.def(
      "run_adaptive_search",
      [](const py::object& executor, const py::object& input_cols, const std::string& outcome_col,
         const py::object& ranges, const py::object& existing_data, std::int64_t n_start, std::int64_t n_step,
         std::int64_t max_iter, const py::object& max_hours, double max_gap_ratio, double min_r2_score,
         double max_avg_cv, double max_max_cv) {
        // All arguments are converted before the context exists, so a conversion error needs no
        // binding to undo.
        std::string command;
        Executor* ex = executor_from_python(executor, command);
        const auto inputs = names_from_python(input_cols, "input_cols");
        const adaptive::Ranges r = ranges_variant(ranges);
        CallContext context;
        adaptive::AdaptiveSearchOptions o;
        o.existing_data = optional_table(existing_data, "existing_data");
        o.n_start = n_start;
        o.n_step = n_step;
        o.max_iter = max_iter;
        // When max_hours is None, the AdaptiveSearchOptions default is left in place; otherwise it
        // is cast to double.
        if (!max_hours.is_none()) o.max_hours = max_hours.cast<double>();
        o.thresholds = thresholds(max_gap_ratio, min_r2_score, max_avg_cv, max_max_cv);
        // The search loop reads the same flag that ExecutorCall gives the executor, so Ctrl-C or a
        // failing progress callable stops both.
        o.cancel = &context.cancel;
        const ExecutorCall call(ex, context);
        const DataTable result = run_released(context, [&] {
          // A command text uses the string overload, while an executor is passed by reference, as
          // in run_optimise.
          return ex ? adaptive::run_adaptive_search(*ex, inputs, outcome_col, r, o)
                    : adaptive::run_adaptive_search(command, inputs, outcome_col, r, o);
        });
        // The table is converted after run_released returns, with the GIL held, while `call` is
        // still bound until the lambda ends.
        return table_to_python(result);
      },
      py::arg("executor"), py::arg("input_cols"), py::arg("outcome_col"), py::arg("ranges"),
      py::arg("existing_data") = py::none(), py::arg("n_start") = 10, py::arg("n_step") = 5, py::arg("max_iter") = 5,
      py::arg("max_hours") = py::none(), py::arg("max_gap_ratio") = 0.2, py::arg("min_r2_score") = 0.5,
      py::arg("max_avg_cv") = 0.15, py::arg("max_max_cv") = 0.3,
      "Runs the simulator through the executor until the diagnostics pass; returns the successful runs. "
      "Ctrl-C stops it after the current batch (with its summary) and raises KeyboardInterrupt.");
}

}  // namespace tessaron::python
