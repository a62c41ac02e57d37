// Page fragments as data.
//
// The server decides what every output of the page shows; the page only
// turns these JSON nodes into elements. A node is either a JSON string (a
// text node: always inserted as text, never parsed as markup) or an object:
//   {"t": tag, "id": ..., "c": classes, "s": style, "a": {attr: value}, "k": [children]}
// or a widget that the page builds and binds itself:
//   {"w": "select" | "multiselect" | "slider" | "numeric" | "checkbox" | "text"
//        | "button" | "grid" | "plot" | "download" | "math", ...}
// Widgets that are inputs report their changes to the server under their id.
// Only a fixed list of attributes is honoured by the page (no event handlers,
// no URLs but our own), so nothing from a file or a user can become script.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessaron/data/table.hpp"

namespace tessaron::app::ui {

using Node = nlohmann::json;

/// An element with classes and children.
Node el(const std::string& tag, const std::string& classes = "", std::vector<Node> children = {});
/// The same with an id.
Node el_id(const std::string& tag, const std::string& id, const std::string& classes = "",
           std::vector<Node> children = {});
/// Sets an inline style on an element node (returns it for chaining).
Node styled(Node node, const std::string& style);
/// Sets an attribute (from the page's allowed list) on an element node.
Node with_attr(Node node, const std::string& name, const nlohmann::json& value);

/// A Font Awesome icon (solid style).
Node icon(const std::string& name, const std::string& extra_classes = "");

/// A 12-column row: positive widths are columns holding the next child,
/// negative widths empty spacers of that width.
Node row(std::initializer_list<int> widths, std::vector<Node> children, const std::string& classes = "");

/// A card with an optional header text and a body. `full_screen` adds an
/// expand control to the header.
Node card(const std::string& header, std::vector<Node> body, const std::string& classes = "",
          bool full_screen = false);
/// A card whose header is made of nodes.
Node card_nodes(std::vector<Node> header, std::vector<Node> body, const std::string& classes = "",
                bool full_screen = false);

/// A data grid of display texts. `height_px` limits the height (scrolls).
Node grid(const std::string& id, const std::vector<std::string>& columns,
          const std::vector<std::vector<Node>>& rows, std::optional<int> height_px = std::nullopt);
/// A data grid of a table: numbers in their shortest form, truth values as
/// True/False, missing cells empty.
Node grid_of(const std::string& id, const DataTable& table, std::optional<int> height_px = std::nullopt);
/// Display text of one cell.
std::string cell_text(const Cell& cell);

/// A plot image output; `src` empty shows nothing.
Node plot(const std::string& id, const std::string& src, int height_px);

/// A download button (an anchor to the session's download route).
Node download(const std::string& id, const std::string& href, const std::string& label, const std::string& icon_name,
              const std::string& classes);

/// Buttons: an action button, or a task button that shows a busy state
/// while its press is being handled.
Node button(const std::string& id, const std::string& label, const std::string& icon_name, const std::string& classes,
            bool task = false);

/// Inputs created by outputs. `key` is part of the node so that a rebuild
/// with the same look still replaces the widget (and resets its value).
Node select(const std::string& id, const std::string& label, const std::vector<std::string>& choices,
            const std::optional<std::string>& selected);
Node multiselect(const std::string& id, const std::string& label, const std::vector<std::string>& choices,
                 const std::vector<std::string>& selected);
Node slider(const std::string& id, const std::string& label, double min, double max, double value, double step);
Node numeric(const std::string& id, const std::string& label, std::optional<double> value, std::optional<double> min,
             std::optional<double> step, const std::string& width = "");
Node checkbox(const std::string& id, const std::string& label, bool value);

/// Display mathematics typeset by the page's MathJax (the text is TeX).
Node math(const std::string& tex, const std::string& classes = "", const std::string& style = "");

}  // namespace tessaron::app::ui
