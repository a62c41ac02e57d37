// Checked output of the command-line tool.
//
// Every file the tool writes goes through here, and standard output is
// flushed and closed through here before the tool exits: a full disk, a
// closed pipe or a file that cannot be created is one line on stderr and
// exit status 2, never a silent success.
#pragma once

#include <string>
#include <string_view>

#include "tessaron/data/table.hpp"

namespace tessaron::cli {

/// Writes `text` to the file at `path` (replacing it) and closes it. Throws
/// InvalidArgument naming the path and the system's reason on any failure.
void write_text_file(const std::string& path, std::string_view text);

/// Writes a table as CSV to `path`, checked as write_text_file.
void write_csv_file(const DataTable& table, const std::string& path);

/// Flushes and closes standard output. Returns `status` when that worked;
/// otherwise prints one line on stderr and returns the usage status (2).
[[nodiscard]] int finish_output(int status);

}  // namespace tessaron::cli
