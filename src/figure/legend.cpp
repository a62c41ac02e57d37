/*
 * Lays out and draws a framed legend of labelled handles for a panel. The constructor turns the
 * location name into a code (0 for "best", 1 to 10 for the fixed places), and `grid_of` measures
 * the entries into rows and column widths that `size` and `draw` both rebuild from the same
 * options. `place_at` sets a box of that size against the panel box or the anchor point for one
 * code. `resolved_loc` scores codes 1 to 10 against the panel's artists when the code is "best",
 * and `place` turns the chosen name back into a box. `draw` paints the frame, title and entries
 * column by column into whatever rectangle it is given, such as the one `place` returns.
 */
#include "figure/legend.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tessaron::figure {
namespace {

// The index of a name here is its location code, so the order must match the `switch` in
// `place_at` and the 1..10 search in `resolved_loc`; index 0, "best", is never placed directly.
constexpr const char* kLocNames[] = {"best",         "upper right",  "upper left",   "lower left",
                                     "lower right",  "right",        "center left",  "center right",
                                     "lower center", "upper center", "center"};

// Exact, case-sensitive match; an unknown name throws, which is how a bad `loc` option fails at
// construction.
int loc_code(const std::string& loc) {
  for (int i = 0; i < 11; ++i) {
    if (loc == kLocNames[i]) return i;
  }
  throw std::invalid_argument(fmt::format("'{}' is not a legend location", loc));
}

// Layout constants in units of the font size.
constexpr double kBorderPad = 0.4, kLabelSpacing = 0.5, kHandleLength = 2.0, kHandleHeight = 0.7,
                 kHandleTextPad = 0.8, kColumnSpacing = 2.0, kBorderAxesPad = 0.5;

// `rows_per_col` is the length of every column but the last, which may be shorter; `col_widths`
// has one entry per column that actually holds entries.
struct Grid {
  std::size_t rows_per_col;
  std::vector<double> col_widths;
  double row_height;
  double title_height;
};

// Entries fill columns top to bottom, then left to right. With 5 entries and `ncol` 2,
// `rows_per_col` is 3, giving columns {0,1,2} and {3,4}. With `ncol` 4 it is 2, and the loop stops
// after 3 columns, so fewer columns than asked for can result.
Grid grid_of(const Renderer& r, const std::vector<LegendEntry>& entries, const LegendOptions& o) {
  const double f = r.pt(o.fontsize);
  const std::size_t ncol = static_cast<std::size_t>(std::max(1, o.ncol));
  Grid g;
  // No entries gives 0 rows, and the column loop below then never runs, so `col_widths` stays
  // empty.
  g.rows_per_col = entries.empty() ? 0 : (entries.size() + ncol - 1) / ncol;
  g.row_height = kHandleHeight * f;
  g.title_height = 0;
  const FontSpec font{o.fontsize, false, false};
  // One row height serves every row: the handle height or the tallest label, whichever is larger.
  for (const auto& e : entries) g.row_height = std::max(g.row_height, r.measure(e.label, font).height);
  for (std::size_t c = 0; c * g.rows_per_col < entries.size(); ++c) {
    double w = 0;
    for (std::size_t k = c * g.rows_per_col; k < std::min(entries.size(), (c + 1) * g.rows_per_col); ++k) {
      w = std::max(w, r.measure(entries[k].label, font).width);
    }
    // Each column is a handle, the gap after it, and its widest label.
    g.col_widths.push_back(kHandleLength * f + kHandleTextPad * f + w);
  }
  // The title is measured bold, as `draw` draws it; it stays 0 without a title, which `size` and
  // `draw` test.
  if (!o.title.empty()) g.title_height = r.measure(o.title, FontSpec{o.fontsize, true, false}).height;
  return g;
}

}  // namespace

// `code_` is declared after `options_`, so `options_.loc` is already moved in when `loc_code`
// reads it. Both a bad name and `ncol` below 1 throw `std::invalid_argument`.
Legend::Legend(std::vector<LegendEntry> entries, LegendOptions options)
    : entries_(std::move(entries)), options_(std::move(options)), code_(loc_code(options_.loc)) {
  if (options_.ncol < 1) throw std::invalid_argument("a legend needs at least one column");
}

// Copies in entry order, which is also the column-major draw order.
std::vector<std::string> Legend::labels() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.label);
  return out;
}

// Width is the column widths plus a column gap between each pair, widened to the bold title if
// that is wider. Border padding is added on both sides of each dimension.
Point Legend::size(const Renderer& r) const {
  const double f = r.pt(options_.fontsize);
  const Grid g = grid_of(r, entries_, options_);
  double w = 0;
  for (double cw : g.col_widths) w += cw;
  if (!g.col_widths.empty()) w += (g.col_widths.size() - 1) * kColumnSpacing * f;
  if (!options_.title.empty()) {
    w = std::max(w, r.measure(options_.title, FontSpec{options_.fontsize, true, false}).width);
  }
  // Height follows the tallest column, `rows_per_col` rows with a label gap between each pair, so
  // zero rows give zero height.
  double h = g.rows_per_col * g.row_height + (g.rows_per_col > 0 ? (g.rows_per_col - 1) * kLabelSpacing * f : 0.0);
  if (g.title_height > 0) h += g.title_height + kLabelSpacing * f;
  return {w + 2 * kBorderPad * f, h + 2 * kBorderPad * f};
}

// Codes outside 1..10, including 0, fall to the centred case.
Rect Legend::place_at(const Renderer& r, const DataTransform& t, int code) const {
  const Point sz = size(r);
  // The pad is given in font sizes and converted from points to pixels.
  const double pad = r.pt(kBorderAxesPad * options_.fontsize);
  Rect parent = t.box;
  if (options_.bbox_to_anchor) {
    // The anchor collapses the parent to a single point, so the shrunk container below is inverted
    // and each corner case puts the legend's named corner one pad inside that point.
    const Point a = t.axes_to_px(options_.bbox_to_anchor->x, options_.bbox_to_anchor->y);
    parent = {a.x, a.y, a.x, a.y};
  }
  // The container is the parent shrunk by the pad; for an anchor point this
  // moves the legend away from the point by the pad.
  const Rect c{parent.x0 + pad, parent.y0 + pad, parent.x1 - pad, parent.y1 - pad};
  double x = 0, y = 0;
  // `cx` and `cy` are the top-left coordinates that centre the box in the container.
  const double cx = 0.5 * (c.x0 + c.x1) - sz.x / 2, cy = 0.5 * (c.y0 + c.y1) - sz.y / 2;
  switch (code) {
    case 1: x = c.x1 - sz.x, y = c.y0; break;            // upper right
    case 2: x = c.x0, y = c.y0; break;                   // upper left
    case 3: x = c.x0, y = c.y1 - sz.y; break;            // lower left
    case 4: x = c.x1 - sz.x, y = c.y1 - sz.y; break;     // lower right
    case 5: case 7: x = c.x1 - sz.x, y = cy; break;      // right, center right
    case 6: x = c.x0, y = cy; break;                     // center left
    case 8: x = cx, y = c.y1 - sz.y; break;              // lower center
    case 9: x = cx, y = c.y0; break;                     // upper center
    default: x = cx, y = cy; break;                      // center
  }
  return Rect::xywh(x, y, sz.x, sz.y);
}

std::string Legend::resolved_loc(const Renderer& r, const DataTransform& t,
                                 const std::vector<const Artist*>& artists) const {
  // A fixed location resolves to its own name without any measuring.
  if (code_ != 0) return kLocNames[code_];
  // Each candidate scores the artists' own overlap plus 1 for each text whose box it hits; the
  // strict `<` keeps the earlier code on ties, and a score of 0 ends the search early.
  double best = 1e300;
  int best_code = 1;
  for (int code = 1; code <= 10; ++code) {
    const Rect rect = place_at(r, t, code);
    double bad = 0;
    for (const Artist* a : artists) {
      // Hidden artists never count against a place.
      if (!a->visible) continue;
      bad += a->overlap(t, rect);
      // A text (a note box, say) is hidden as a whole: it needs the renderer
      // to be measured, which the artists' own overlap does not get.
      if (const auto* text = dynamic_cast<const Text*>(a); text && text->bbox(r, t).intersects(rect)) bad += 1.0;
    }
    if (bad < best) best = bad, best_code = code;
    if (best == 0) break;
  }
  return kLocNames[best_code];
}

// The name from `resolved_loc` always comes from `kLocNames`, so converting it back cannot throw.
Rect Legend::place(const Renderer& r, const DataTransform& t, const std::vector<const Artist*>& artists) const {
  return place_at(r, t, loc_code(resolved_loc(r, t, artists)));
}

void Legend::draw(const Renderer& r, const Rect& where) const {
  cairo_t* cr = r.cr();
  const double f = r.pt(options_.fontsize);
  // The same rounded path is filled white and then stroked light grey, both at `framealpha`;
  // `cairo_fill_preserve` keeps the path for the stroke.
  if (options_.frameon) {
    cairo_new_path(cr);
    r.rounded_rect(where, 0.2 * f);
    r.set_color(Color{1, 1, 1, options_.framealpha});
    cairo_fill_preserve(cr);
    r.set_color(Color{0.8, 0.8, 0.8, options_.framealpha});
    r.set_line(1.0, LineStyle::Solid);
    cairo_stroke(cr);
  }
  const Grid g = grid_of(r, entries_, options_);
  // Rows start below the top border pad and, when there is a title, below the title and one label
  // gap.
  double top = where.y0 + kBorderPad * f;
  if (!options_.title.empty()) {
    r.draw_text(options_.title, FontSpec{options_.fontsize, true, false}, {0.5 * (where.x0 + where.x1), top},
                HAlign::Center, VAlign::Top, Color{0, 0, 0});
    top += g.title_height + kLabelSpacing * f;
  }
  double x = where.x0 + kBorderPad * f;
  const FontSpec font{options_.fontsize, false, false};
  for (std::size_t c = 0; c < g.col_widths.size(); ++c) {
    for (std::size_t k = 0; k < g.rows_per_col; ++k) {
      // Column-major index: with 3 rows per column, column 1 row 2 is entry 5.
      const std::size_t idx = c * g.rows_per_col + k;
      // Only the last column can run short, so breaking here ends that column.
      if (idx >= entries_.size()) break;
      const LegendEntry& e = entries_[idx];
      // `yc` is the vertical middle of row `k`, where the handle and the label are centred.
      const double yc = top + k * (g.row_height + kLabelSpacing * f) + g.row_height / 2;
      const double hx0 = x, hx1 = x + kHandleLength * f;
      switch (e.kind) {
        case LegendEntry::Kind::Line:
          // A line handle spans the handle length unless it has no style or zero width; a marker,
          // if any, sits in its middle with face and edge in the line colour.
          if (e.linestyle != LineStyle::None && e.linewidth > 0) {
            cairo_new_path(cr);
            cairo_move_to(cr, hx0, yc);
            cairo_line_to(cr, hx1, yc);
            r.set_color(e.color.with_alpha(e.alpha));
            r.set_line(e.linewidth, e.linestyle);
            cairo_stroke(cr);
          }
          if (!e.marker.empty()) {
            const Color mc = e.color.with_alpha(e.alpha);
            draw_marker(r, e.marker, {0.5 * (hx0 + hx1), yc}, r.pt(e.marker_size), mc, mc, r.pt(1.0));
          }
          break;
        case LegendEntry::Kind::Marker: {
          std::optional<Color> edge;
          if (e.edgecolor) edge = e.edgecolor->with_alpha(e.alpha);
          // A marker entry with no marker name draws "o", and gets an edge only when `edgecolor`
          // is set.
          draw_marker(r, e.marker.empty() ? "o" : e.marker, {0.5 * (hx0 + hx1), yc}, r.pt(e.marker_size),
                      e.color.with_alpha(e.alpha), edge, r.pt(1.0));
          break;
        }
        case LegendEntry::Kind::Patch: {
          const double hh = kHandleHeight * f;
          cairo_new_path(cr);
          // A patch is a handle-height box centred on the row, outlined at 1 pt only when it has
          // an edge colour.
          cairo_rectangle(cr, hx0, yc - hh / 2, hx1 - hx0, hh);
          r.set_color(e.color.with_alpha(e.alpha));
          if (e.edgecolor) {
            cairo_fill_preserve(cr);
            r.set_color(e.edgecolor->with_alpha(e.alpha));
            r.set_line(1.0, LineStyle::Solid);
            cairo_stroke(cr);
          } else {
            cairo_fill(cr);
          }
          break;
        }
      }
      r.draw_text(e.label, font, {hx1 + kHandleTextPad * f, yc}, HAlign::Left, VAlign::Center, Color{0, 0, 0});
    }
    // The next column starts after this one's width and one column gap.
    x += g.col_widths[c] + kColumnSpacing * f;
  }
}

}  // namespace tessaron::figure
