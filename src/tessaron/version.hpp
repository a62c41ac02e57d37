// The library's version, also printed by `tessaron --version`.
#pragma once

namespace tessaron {

inline constexpr const char* kVersion = "0.20.5";

}  // namespace tessaron
