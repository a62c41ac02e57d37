// Column names of uploaded files, made safe to use as identifiers.
//
// Uploaded headers may hold spaces, units in brackets, Greek letters or
// symbols; the interface keys inputs and sliders by column name, so names
// are reduced to ASCII letters, digits and "_" and made unique. A header
// that leaves nothing (blank, or only symbols) gets a visible name after its
// position, `Column_3`, so that no chip, heading or selector entry is empty.
#pragma once

#include <string>
#include <vector>

namespace tessaron::app {

/// Column names after sanitising, and which of them were made up for a
/// header that left nothing.
struct SanitisedColumns {
  std::vector<std::string> names;
  std::vector<bool> generated;  ///< one per name: true for `Column_{position}`
};

/// Trims white space, turns each run of white space into "_", drops every
/// other character that is not an ASCII letter, digit or "_", and makes the
/// names unique in column order by appending "_1", "_2", ... to repeats. A
/// name left empty becomes `Column_{k}` (k its 1-based position), with a
/// suffix when another column already has that name.
[[nodiscard]] SanitisedColumns sanitise_columns(const std::vector<std::string>& names);
/// The names of sanitise_columns.
[[nodiscard]] std::vector<std::string> sanitise_column_names(const std::vector<std::string>& names);

}  // namespace tessaron::app
