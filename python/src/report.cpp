// The study's PDF report from Python: SimulationStudy.report(path, ...).
//
// The report is the one the window and `tessaron report` write: drawn
// from the study alone, nothing fitted again. A study opened from (or
// saved to) a project file names that file on the report and takes its
// name from it, so the same file gives the same report everywhere.
#include <pybind11/stl/filesystem.h>

#include <map>
#include <optional>

#include "common.hpp"
#include "py_study.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/report/report.hpp"

namespace tessaron::python {

void register_report(py::module_& m) {
  auto cls = py::reinterpret_borrow<py::class_<PyStudy>>(m.attr("SimulationStudy"));
  cls.def(
      "report",
      [](const PyStudy& s, const std::filesystem::path& path, std::optional<std::string> name, const std::string& paper,
         std::optional<std::map<std::string, std::string>> units) {
        const std::unique_lock lock(s.busy, std::try_to_lock);
        if (!lock.owns_lock()) {
          throw Error("This SimulationStudy is busy with another call (from another thread or a callback); "
                      "a study serves one call at a time.");
        }
        report::ReportOptions options;
        options.paper = paper;
        if (s.project_path) options.project_file = s.project_path->string();
        if (name) {
          options.study_name = *name;
        } else if (s.project_path) {
          options.study_name = s.project_path->stem().string();
        } else if (!s.data_sources.empty()) {
          options.study_name = std::filesystem::path(s.data_sources.front().name).stem().string();
        }
        if (units) {
          for (const auto& [column, unit] : *units) options.units.insert_or_assign(column, unit);
        }
        options.validate();
        std::optional<std::string> failure;
        {
          const py::gil_scoped_release release;
          try {
            report::write_report(s, path, options);
          } catch (const InvalidArgument&) {
            throw;
          } catch (const Error& e) {
            failure = e.what();
          }
        }
        // A file that cannot be written is an OSError, like any failed file operation.
        if (failure) {
          PyErr_SetString(PyExc_OSError, failure->c_str());
          throw py::error_already_set();
        }
      },
      py::arg("path"), py::kw_only(), py::arg("name") = py::none(), py::arg("paper") = "a4",
      py::arg("units") = py::none(),
      "Writes the qualification report of the study as a PDF: the data and their source, the diagnostics, the "
      "model, the PoD with its a50, a90 and a90/95, the uncertainty and the commands that reproduce it. Nothing is "
      "fitted again; a stage that has not run is said to be missing. name: the study's name on the report (default: "
      "the project file's name); paper: 'a4' or 'letter'; units: a unit per column name ({'Signal': 'dB'}). Raises "
      "ValueError for bad options and OSError when the file cannot be written.");
}

}  // namespace tessaron::python
