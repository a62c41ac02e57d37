// The library's version, also printed by `tessaron --version` and carried
// by the Python package. Its one source is the project() line of the
// top-level CMakeLists.txt, which defines TESSARON_VERSION for every target
// that links the library (the Python wheel reads the same line).
#pragma once

// Installed headers carry the number in a file written by the build, for
// programs that use the library without its CMake target.
#ifndef TESSARON_VERSION
#include "tessaron/base/version_number.hpp"
#endif

namespace tessaron {

inline constexpr const char* kVersion = TESSARON_VERSION;

}  // namespace tessaron
