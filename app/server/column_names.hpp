// Column names of uploaded files, made safe to use as identifiers.
//
// Uploaded headers may hold spaces, units in brackets, Greek letters or
// symbols; the interface keys inputs and sliders by column name, so names
// are reduced to ASCII letters, digits and "_" and made unique.
#pragma once

#include <string>
#include <vector>

namespace tessaron::app {

/// Trims white space, turns each run of white space into "_", drops every
/// other character that is not an ASCII letter, digit or "_", and makes the
/// names unique in column order by appending "_1", "_2", ... to repeats.
[[nodiscard]] std::vector<std::string> sanitise_column_names(const std::vector<std::string>& names);

}  // namespace tessaron::app
