// CSV exchange for DataTable.
//
// The dialect: UTF-8 text (a leading byte-order mark is skipped), fields
// separated by commas, RFC 4180 quoting (commas and line breaks literal
// inside double quotes, a doubled quote for a quote), LF or CRLF line ends.
// The first non-blank line is the header, taken exactly as written; a
// repeated name gets a ".1", ".2" ... suffix so names stay unique. An empty
// field is missing; a field that reads as a decimal number is a number;
// anything else is a text, and in a column that holds any text, fields that
// look like numbers stay texts. A row shorter than the header is padded with
// missing cells; a longer one is an error naming its line.
//
// Text that is not a CSV file at all (a NUL byte anywhere, or a first
// megabyte without a line break) is refused at once, before it is split.
// Readers that serve untrusted input pass CsvLimits: a file with more
// columns, rows or cells than allowed is refused while it is being split,
// before any cell is built.
//
// Writing gives the header, then one line per row; numbers in the shortest
// form that reads back as the same value, missing cells empty, texts quoted
// only when they hold a comma, a quote or a line break; no row labels.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "tessaron/data/table.hpp"

namespace tessaron {

/// Largest sizes a reader accepts; the defaults accept anything.
struct CsvLimits {
  std::size_t max_rows = std::numeric_limits<std::size_t>::max();     ///< data rows (the header not counted)
  std::size_t max_columns = std::numeric_limits<std::size_t>::max();  ///< fields of the header
  std::size_t max_cells = std::numeric_limits<std::size_t>::max();    ///< rows x columns
};

/// Bytes inspected by the "not a CSV file" test: a text this long or longer
/// must hold a line break within its first kCsvSniffBytes bytes.
inline constexpr std::size_t kCsvSniffBytes = std::size_t{1} << 20;

/// Parses CSV text. `source` names the text in error messages (a path).
/// Throws ValidationError for text that is not a CSV file (a NUL byte, or no
/// line break in the first megabyte), is not UTF-8, has no header, has an
/// unterminated quoted field, a row with more fields than the header, or
/// more columns, rows or cells than `limits` allow.
[[nodiscard]] DataTable parse_csv(std::string_view text, std::string_view source = "CSV text",
                                  const CsvLimits& limits = {});

/// Reads a CSV file. Throws ValidationError when the file does not exist or
/// cannot be read, as soon as its first megabyte shows it is not a CSV file,
/// and as parse_csv for its content.
[[nodiscard]] DataTable read_csv(const std::filesystem::path& path, const CsvLimits& limits = {});

/// The CSV text of a table (LF line ends, a final newline).
[[nodiscard]] std::string to_csv(const DataTable& table);

/// Writes a table as CSV. Throws InvalidArgument when the file cannot be
/// written or closed (a full disk is reported, not lost).
void write_csv(const DataTable& table, const std::filesystem::path& path);

}  // namespace tessaron
