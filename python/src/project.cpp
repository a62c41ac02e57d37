// Project files from Python: SimulationStudy.save(path) and
// SimulationStudy.open(path), and tessaron.ProjectError (an OSError) for a
// file that cannot be written or read.
#include <pybind11/stl/filesystem.h>

#include <memory>

#include "common.hpp"
#include "py_study.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/project/project.hpp"

namespace tessaron::python {

// Adds save and open to the SimulationStudy class already on the module. It looks the class up
// with m.attr, so it must run after that class is registered.
void register_project(py::module_& m) {
  // An OSError: like any failed file operation, callers that catch OSError see it.
  py::register_exception<project::ProjectError>(m, "ProjectError", PyExc_OSError);

  auto cls = py::reinterpret_borrow<py::class_<PyStudy>>(m.attr("SimulationStudy"));
  cls.def(
      "save",
      [](PyStudy& s, const std::filesystem::path& path) {
        // try_to_lock fails at once instead of waiting. A callback running inside another call on
        // this same study therefore gets an Error rather than waiting on a lock its own call
        // holds.
        const std::unique_lock lock(s.busy, std::try_to_lock);
        if (!lock.owns_lock()) {
          throw Error("This SimulationStudy is busy with another call (from another thread or a callback); "
                      "a study serves one call at a time.");
        }
        // The GIL is released only after busy is held, so while the file is written other Python
        // threads run but cannot reach this study.
        const py::gil_scoped_release release;
        project::save(s, path);
        // Set only after project::save returns. When saving throws, the study keeps the path it
        // had.
        s.project_path = path;
      },
      py::arg("path"),
      "Writes the study (data, column roles, diagnostics, results and fitted models) to a project file, "
      "atomically: the file is the new project or, when anything fails, left as it was. Raises ProjectError "
      "(an OSError) naming the file and the reason.");
  cls.def_static(
      "open",
      [](const std::filesystem::path& path) {
        // A new study that no other thread can see yet, so open takes no busy lock.
        auto study = std::make_unique<PyStudy>();
        {
          const py::gil_scoped_release release;
          project::open(path, *study);
        }
        // Recorded only after a successful open. On failure the unique_ptr frees the half-filled
        // study.
        study->project_path = path;
        return study;
      },
      py::arg("path"),
      "The study saved in a project file, with its results and fitted models as they were (figures are drawn "
      "again by visualise). Raises ProjectError (an OSError) for a missing, damaged, foreign or newer file.");
}

}  // namespace tessaron::python
