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
// Writing gives the header, then one line per row; numbers in the shortest
// form that reads back as the same value, missing cells empty, texts quoted
// only when they hold a comma, a quote or a line break; no row labels.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tessaron/table.hpp"

namespace tessaron {

/// Parses CSV text. `source` names the text in error messages (a path).
/// Throws ValidationError for text that is not UTF-8, has no header, has an
/// unterminated quoted field or a row with more fields than the header.
[[nodiscard]] DataTable parse_csv(std::string_view text, std::string_view source = "CSV text");

/// Reads a CSV file. Throws ValidationError when the file does not exist or
/// cannot be read, and as parse_csv for its content.
[[nodiscard]] DataTable read_csv(const std::filesystem::path& path);

/// The CSV text of a table (LF line ends, a final newline).
[[nodiscard]] std::string to_csv(const DataTable& table);

/// Writes a table as CSV. Throws InvalidArgument when the file cannot be written.
void write_csv(const DataTable& table, const std::filesystem::path& path);

}  // namespace tessaron
