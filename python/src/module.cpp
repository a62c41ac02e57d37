// The extension module tessaron._tessaron; the package tessaron (the .py
// files beside it) presents its parts under the library's public names.
#include "common.hpp"
#include "tessaron/base/version.hpp"
#include "tessaron/study/gui.hpp"

PYBIND11_MODULE(_tessaron, m) {
  namespace py = pybind11;
  namespace tp = tessaron::python;
  m.doc() = "Simulation-based Probability of Detection: the tessaron study library.";
  m.attr("__version__") = tessaron::kVersion;
  tp::register_errors(m);
  tp::register_figures(m);
  tp::register_pod(m);
  tp::register_modules(m);
  tp::register_study(m);
  tp::register_project(m);
  tp::register_report(m);
  tp::register_trials(m);
  m.def(
      "_tz_ui",
      [](const std::string& library_dir) {
        tessaron::tz_ui(library_dir);
        tp::drain_console();
      }, py::arg("library_dir"),
      "Starts the desktop application found from the given package folder.");
  tp::install_console_sink();
}
