// The library's version, also printed by `tessaron --version` and carried
// by the Python package. Its one source is the project() line of the
// top-level CMakeLists.txt, which defines TESSARON_VERSION for every target
// that links the library (the Python wheel reads the same line).
#pragma once

#ifndef TESSARON_VERSION
#error "TESSARON_VERSION is defined by the build (link the tessaron library)"
#endif

namespace tessaron {

inline constexpr const char* kVersion = TESSARON_VERSION;

}  // namespace tessaron
