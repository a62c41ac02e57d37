// SHA-256 digests of bytes and files, written as lower-case hex: how a
// study records which file its rows came from, so that a reader can check
// a copy of the data with `sha256sum`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron {

/// The SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// The SHA-256 of the file's bytes; throws Error naming the file and the
/// reason when it cannot be read.
[[nodiscard]] std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace tessaron
