// The session's own values as JSON, for the page state kept in project files.
//
// A project file stores the study itself; beside it the session keeps what
// only the page knows (its inputs, the design table, the diagnostics report,
// the metric tables it shows) as one JSON text. These helpers turn tables,
// cells and metric lists into JSON and back without losing a value's kind:
// a whole number stays whole, 3.0 stays a float, a truth value stays one,
// and infinities survive (JSON has no literal for them).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaron/data/table.hpp"

namespace tessaron::app::state_json {

using json = nlohmann::json;

/// A cell: null when missing, a float, an integer, a truth value, a string,
/// or {"f": "inf"|"-inf"} for an infinity.
[[nodiscard]] json cell_to_json(const Cell& cell);
/// The cell back; throws std::invalid_argument for anything else.
[[nodiscard]] Cell cell_from_json(const json& value);

/// A table: {"columns": [...], "labels": [...], "cells": [[column]...]}.
[[nodiscard]] json table_to_json(const DataTable& table);
/// The table back; throws std::invalid_argument (or DataTable's errors)
/// for a malformed one.
[[nodiscard]] DataTable table_from_json(const json& value);

/// Label/value pairs (the metric tables) as [[label, cell], ...].
[[nodiscard]] json pairs_to_json(const std::vector<std::pair<std::string, Cell>>& pairs);
[[nodiscard]] std::vector<std::pair<std::string, Cell>> pairs_from_json(const json& value);

}  // namespace tessaron::app::state_json
