/*
 * Converts table cells, whole tables and labelled metric lists to and from JSON for the page state
 * saved with a project. The encoders write missing cells as null, write infinite doubles as a
 * one-key object because JSON has no infinity, and store a table column by column with its row
 * labels beside it. The decoders check every shape and kind and throw std::invalid_argument on
 * anything else, which apply_project turns into a ProjectError before it changes the session.
 */
#include "app/server/state_json.hpp"

#include <cmath>
#include <stdexcept>

namespace tessaron::app::state_json {

json cell_to_json(const Cell& cell) {
  // A missing cell is written as null, and cell_from_json reads null back as a missing cell.
  if (cell.is_missing()) return nullptr;
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // Positive and negative infinity become {"f":"inf"} and {"f":"-inf"}, and finite doubles
          // stay plain numbers.
          if (std::isinf(v)) return json{{"f", v > 0 ? "inf" : "-inf"}};
          return json(v);
        } else {
          return json(v);
        }
      },
      cell.value());
}

Cell cell_from_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return Cell::missing();
    // A JSON number with a fraction or exponent comes back as a double, and a whole number comes
    // back as an int64.
    case json::value_t::number_float: return Cell(value.get<double>());
    case json::value_t::number_integer: return Cell(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Unsigned values above INT64_MAX are refused rather than wrapped, so 2^63 throws while
      // 2^63-1 is kept.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::invalid_argument("a whole number out of range");
      return Cell(static_cast<std::int64_t>(u));
    }
    case json::value_t::boolean: return Cell(value.get<bool>());
    case json::value_t::string: return Cell(value.get<std::string>());
    case json::value_t::object:
      // Only an object whose one key is "f", with the value "inf" or "-inf", is a cell. Any other
      // object breaks out to the throw below.
      if (value.size() == 1 && value.contains("f") && value["f"].is_string()) {
        const std::string f = value["f"].get<std::string>();
        if (f == "inf") return Cell(std::numeric_limits<double>::infinity());
        if (f == "-inf") return Cell(-std::numeric_limits<double>::infinity());
      }
      break;
    default: break;
  }
  throw std::invalid_argument("a table cell of an unknown kind");
}

json table_to_json(const DataTable& table) {
  // Column-major: cells[j] holds every value of column j, in row order.
  json cells = json::array();
  for (const auto& name : table.columns()) {
    json column = json::array();
    for (const Cell& c : table.column(name)) column.push_back(cell_to_json(c));
    cells.push_back(std::move(column));
  }
  return json{{"columns", table.columns()}, {"labels", table.labels()}, {"cells", std::move(cells)}};
}

DataTable table_from_json(const json& value) {
  if (!value.is_object() || !value.contains("columns") || !value.contains("labels") || !value.contains("cells"))
    throw std::invalid_argument("a table without columns, labels or cells");
  const json& names = value["columns"];
  const json& labels = value["labels"];
  const json& cells = value["cells"];
  if (!names.is_array() || !labels.is_array() || !cells.is_array() || cells.size() != names.size())
    throw std::invalid_argument("a table whose columns and cells do not match");
  std::vector<std::pair<std::string, std::vector<Cell>>> columns;
  columns.reserve(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    // Each column needs exactly one cell per row label. With labels [4,7], a column of three cells
    // is refused.
    if (!names[j].is_string() || !cells[j].is_array() || cells[j].size() != labels.size())
      throw std::invalid_argument("a table column of the wrong length");
    std::vector<Cell> column;
    column.reserve(cells[j].size());
    for (const auto& c : cells[j]) column.push_back(cell_from_json(c));
    columns.emplace_back(names[j].get<std::string>(), std::move(column));
  }
  std::vector<DataTable::Label> row_labels;
  row_labels.reserve(labels.size());
  for (const auto& l : labels) {
    // Labels must be whole numbers, so 1.0 or "1" is refused.
    if (!l.is_number_integer()) throw std::invalid_argument("a row label that is not a whole number");
    row_labels.push_back(l.get<DataTable::Label>());
  }
  // With no columns the result is an empty table, and any labels given are dropped.
  if (columns.empty()) return DataTable();
  return DataTable::from_columns(std::move(columns)).with_labels(std::move(row_labels));
}

json pairs_to_json(const std::vector<std::pair<std::string, Cell>>& pairs) {
  json out = json::array();
  // Each pair becomes a two-element array [label, cell], and the list keeps the order of the
  // vector.
  for (const auto& [label, cell] : pairs) out.push_back(json::array({label, cell_to_json(cell)}));
  return out;
}

std::vector<std::pair<std::string, Cell>> pairs_from_json(const json& value) {
  if (!value.is_array()) throw std::invalid_argument("a metric list that is not a list");
  std::vector<std::pair<std::string, Cell>> out;
  out.reserve(value.size());
  for (const auto& p : value) {
    // A pair must be exactly two elements with a string first, and the second must be a valid
    // cell.
    if (!p.is_array() || p.size() != 2 || !p[0].is_string()) throw std::invalid_argument("a malformed metric");
    out.emplace_back(p[0].get<std::string>(), cell_from_json(p[1]));
  }
  return out;
}

}  // namespace tessaron::app::state_json
