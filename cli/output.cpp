/*
 * Writes files and finishes standard output with every failure checked: write_text_file throws
 * InvalidArgument naming the path and the system's reason, while finish_output turns a failed
 * flush or close of stdout into one stderr line and status 2.
 */
#include "cli/output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/commands.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron::cli {

void write_text_file(const std::string& path, std::string_view text) {
  auto fail = [&path](int error) {
    throw InvalidArgument(fmt::format("cannot write '{}': {}", path, std::strerror(error)));
  };
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail(errno);
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  // errno is taken at once, before fclose can overwrite it, so a short write reports the write's
  // own reason ahead of the close's.
  const int write_error = written == text.size() ? 0 : errno;
  // The close flushes the buffer: a full disk often shows only here.
  const bool closed = std::fclose(f) == 0;
  const int close_error = errno;
  if (write_error != 0) fail(write_error);
  if (!closed) fail(close_error);
}

void write_csv_file(const DataTable& table, const std::string& path) { write_text_file(path, to_csv(table)); }

int finish_output(int status) {
  std::cout.flush();
  // Cleared first so that a failure which sets no errno prints "write failed" instead of a stale
  // reason.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
  const int flush_error = errno;
  const bool closed = std::fclose(stdout) == 0;
  const int close_error = errno;
  if (flushed && closed) return status;
  const int error = !flushed ? flush_error : close_error;
  std::cerr << "error: cannot write to standard output: " << (error != 0 ? std::strerror(error) : "write failed")
            << '\n';
  return kExitUsage;
}

}  // namespace tessaron::cli
