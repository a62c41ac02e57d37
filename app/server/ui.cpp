/*
 * Builds the JSON nodes that describe page fragments: element nodes carry their tag under "t", and
 * widget nodes name their kind under "w". The layout helpers (row, card, card_nodes) wrap their
 * children in element nodes made by el, while grid_of turns each table cell into display text
 * through cell_text before handing the rows to grid. No state is shared: each call returns a new
 * node, and styled and with_attr change the node they are given and return it, so calls can be
 * nested.
 */
#include "app/server/ui.hpp"

#include <cmath>

#include "tessaron/base/format.hpp"

namespace tessaron::app::ui {

using nlohmann::json;

// Empty classes or children leave the "c" and "k" keys out entirely, so a bare element is just
// {"t": tag}.
Node el(const std::string& tag, const std::string& classes, std::vector<Node> children) {
  Node n = {{"t", tag}};
  if (!classes.empty()) n["c"] = classes;
  if (!children.empty()) n["k"] = std::move(children);
  return n;
}

Node el_id(const std::string& tag, const std::string& id, const std::string& classes, std::vector<Node> children) {
  Node n = el(tag, classes, std::move(children));
  n["id"] = id;
  return n;
}

Node styled(Node node, const std::string& style) {
  node["s"] = style;
  return node;
}

Node with_attr(Node node, const std::string& name, const json& value) {
  // If the node has no "a" yet, nlohmann's operator[] creates it as an object, so several
  // with_attr calls add to the same attribute map.
  node["a"][name] = value;
  return node;
}

Node icon(const std::string& name, const std::string& extra_classes) {
  std::string classes = "fa-solid fa-" + name;
  if (!extra_classes.empty()) classes += " " + extra_classes;
  return el("i", classes);
}

// Widths are consumed left to right. For widths {-2, 4, 6} and children A, B, the row holds a
// col-sm-2 spacer, a col-sm-4 column with A, and a col-sm-6 column with B.
Node row(std::initializer_list<int> widths, std::vector<Node> children, const std::string& classes) {
  std::vector<Node> cols;
  std::size_t next = 0;
  for (int w : widths) {
    if (w < 0) {
      cols.push_back(el("div", "col-sm-" + std::to_string(-w)));
    } else {
      std::vector<Node> content;
      // If there are fewer children than positive widths, the extra columns stay empty. Children
      // beyond the positive widths are dropped.
      if (next < children.size()) content.push_back(std::move(children[next]));
      ++next;
      cols.push_back(el("div", "col-sm-" + std::to_string(w), std::move(content)));
    }
  }
  return el("div", classes.empty() ? "row" : "row " + classes, std::move(cols));
}

Node card_nodes(std::vector<Node> header, std::vector<Node> body, const std::string& classes, bool full_screen) {
  std::vector<Node> parts;
  if (!header.empty()) {
    // The expand button is only added to a header that has other content, so full_screen does
    // nothing for a card without a header.
    if (full_screen) {
      header.push_back(with_attr(
          with_attr(el("button", "btn btn-sm btn-link card-expand p-0 ms-auto", {icon("expand")}), "title", "Full screen"),
          "data-action", "fullscreen"));
    }
    // The button is appended last, so it sits at the end of the header's flex row.
    parts.push_back(el("div", "card-header d-flex align-items-center gap-2", std::move(header)));
  }
  parts.push_back(el("div", "card-body", std::move(body)));
  return el("div", classes.empty() ? "card" : "card " + classes, std::move(parts));
}

Node card(const std::string& header, std::vector<Node> body, const std::string& classes, bool full_screen) {
  std::vector<Node> head;
  // The header text goes in as a JSON string child, which the page inserts as text.
  if (!header.empty()) head.push_back(el("span", "", {header}));
  return card_nodes(std::move(head), std::move(body), classes, full_screen);
}

std::string cell_text(const Cell& cell) {
  // The checks run in this order and the first one that matches decides the kind. Whole numbers go
  // through std::to_string (3 gives "3"); any other number uses repr.
  if (cell.is_missing()) return "";
  if (cell.is_bool()) return cell.as_bool() ? "True" : "False";
  if (cell.is_integer()) return std::to_string(cell.as_int());
  if (cell.is_number()) return repr(cell.as_double());
  return cell.as_text();
}

Node grid(const std::string& id, const std::vector<std::string>& columns, const std::vector<std::vector<Node>>& rows,
          std::optional<int> height_px) {
  Node n = {{"w", "grid"}, {"id", id}, {"columns", columns}, {"rows", rows}};
  if (height_px) n["h"] = *height_px;
  return n;
}

Node grid_of(const std::string& id, const DataTable& table, std::optional<int> height_px) {
  std::vector<std::vector<Node>> rows;
  rows.reserve(table.n_rows());
  for (std::size_t r = 0; r < table.n_rows(); ++r) {
    std::vector<Node> cells;
    cells.reserve(table.n_cols());
    for (const auto& name : table.columns()) {
      const Cell& c = table.at(r, name);
      // True and False cells become an object that carries both the text and a colour class. Every
      // other cell stays a plain string node.
      if (c.is_bool()) {
        cells.push_back(Node{{"v", cell_text(c)}, {"c", c.as_bool() ? "text-success fw-semibold" : "text-danger fw-semibold"}});
      } else {
        cells.push_back(cell_text(c));
      }
    }
    rows.push_back(std::move(cells));
  }
  // Cells follow table.columns() order, which is the same list passed as the grid's header, so
  // each cell lines up under its column.
  return grid(id, table.columns(), rows, height_px);
}

Node plot(const std::string& id, const std::string& src, int height_px) {
  return {{"w", "plot"}, {"id", id}, {"src", src}, {"h", height_px}};
}

Node download(const std::string& id, const std::string& href, const std::string& label, const std::string& icon_name,
              const std::string& classes) {
  return {{"w", "download"}, {"id", id}, {"href", href}, {"label", label}, {"icon", icon_name}, {"c", classes}};
}

Node button(const std::string& id, const std::string& label, const std::string& icon_name, const std::string& classes,
            bool task) {
  return {{"w", "button"}, {"id", id}, {"label", label}, {"icon", icon_name}, {"c", classes}, {"task", task}};
}

Node select(const std::string& id, const std::string& label, const std::vector<std::string>& choices,
            const std::optional<std::string>& selected) {
  Node n = {{"w", "select"}, {"id", id}, {"label", label}, {"choices", choices}};
  // The "value" key is always present and is null when nothing is selected.
  n["value"] = selected ? json(*selected) : json(nullptr);
  return n;
}

Node multiselect(const std::string& id, const std::string& label, const std::vector<std::string>& choices,
                 const std::vector<std::string>& selected) {
  return {{"w", "multiselect"}, {"id", id}, {"label", label}, {"choices", choices}, {"value", selected}};
}

Node slider(const std::string& id, const std::string& label, double min, double max, double value, double step) {
  return {{"w", "slider"}, {"id", id}, {"label", label}, {"min", min}, {"max", max}, {"value", value}, {"step", step}};
}

Node numeric(const std::string& id, const std::string& label, std::optional<double> value, std::optional<double> min,
             std::optional<double> step, const std::string& width) {
  Node n = {{"w", "numeric"}, {"id", id}, {"label", label}};
  // As in select, "value" is null when there is none. Min, step and width are left out when they
  // are not set.
  n["value"] = value ? json(*value) : json(nullptr);
  if (min) n["min"] = *min;
  if (step) n["step"] = *step;
  if (!width.empty()) n["width"] = width;
  return n;
}

Node checkbox(const std::string& id, const std::string& label, bool value) {
  return {{"w", "checkbox"}, {"id", id}, {"label", label}, {"value", value}};
}

Node math(const std::string& tex, const std::string& classes, const std::string& style) {
  Node n = {{"w", "math"}, {"tex", tex}};
  if (!classes.empty()) n["c"] = classes;
  if (!style.empty()) n["s"] = style;
  return n;
}

}  // namespace tessaron::app::ui
