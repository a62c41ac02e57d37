// The study behind a Python SimulationStudy, shared by the files that bind
// its methods (study.cpp, project.cpp).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "tessaron/study/core.hpp"

namespace tessaron::python {

/// Long calls run without the GIL, so two Python threads (or a callback
/// during a call) could otherwise reach one study at once; a study serves
/// one call at a time.
struct PyStudy : SimulationStudy {
  mutable std::mutex busy;
  /// The project file the study was opened from or last saved to: the
  /// report names it and takes the study's name from it.
  std::optional<std::filesystem::path> project_path;
};

}  // namespace tessaron::python
