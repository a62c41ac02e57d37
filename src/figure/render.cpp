/*
 * Wraps one Cairo context and a Pango context made for it, with `dpi` used to turn points into
 * pixels. Text goes through `make_layout` (font, size, markup) and `extent_of` (pixel extents);
 * `place` rotates the measured box and works out where the layout origin must go for the requested
 * alignment, and `text_bbox` and `draw_text` both use it, so measured and drawn text agree.
 * `set_line`, `fill_path` and `rounded_rect` set stroke state or build and paint paths on the
 * shared Cairo context. The Pango context is owned and released in the destructor; the Cairo
 * context is only borrowed. Free functions parse line-style and alignment names.
 */
#include "figure/render.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace tessaron::figure {

// Besides the names in the header, "None" and a single space also mean no line.
LineStyle parse_linestyle(std::string_view t) {
  if (t == "-" || t == "solid") return LineStyle::Solid;
  if (t == "--" || t == "dashed") return LineStyle::Dashed;
  if (t == ":" || t == "dotted") return LineStyle::Dotted;
  if (t == "-." || t == "dashdot") return LineStyle::DashDot;
  if (t.empty() || t == "none" || t == "None" || t == " ") return LineStyle::None;
  throw std::invalid_argument(fmt::format("'{}' is not a line style", t));
}

// The trailing return covers values outside the enumerators, which the switch does not reach.
std::string linestyle_text(LineStyle s) {
  switch (s) {
    case LineStyle::Solid: return "-";
    case LineStyle::Dashed: return "--";
    case LineStyle::Dotted: return ":";
    case LineStyle::DashDot: return "-.";
    case LineStyle::None: return "none";
  }
  return "none";
}

// Case-sensitive; both "center" and "centre" are accepted.
HAlign parse_halign(std::string_view t) {
  if (t == "left") return HAlign::Left;
  if (t == "center" || t == "centre") return HAlign::Center;
  if (t == "right") return HAlign::Right;
  throw std::invalid_argument(fmt::format("'{}' is not a horizontal alignment", t));
}

VAlign parse_valign(std::string_view t) {
  if (t == "top") return VAlign::Top;
  if (t == "center" || t == "centre") return VAlign::Center;
  if (t == "bottom") return VAlign::Bottom;
  if (t == "baseline") return VAlign::Baseline;
  throw std::invalid_argument(fmt::format("'{}' is not a vertical alignment", t));
}

Renderer::Renderer(cairo_t* cr, double dpi) : cr_(cr), dpi_(dpi) {
  // The per-thread default font map keeps renders on different threads
  // apart; hinting off makes the layout independent of the output device,
  // so PNG and SVG place text identically.
  pango_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
  // The options are destroyed right after being handed over, since the Pango context keeps its own
  // copy.
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango_, opts);
  cairo_font_options_destroy(opts);
}

Renderer::~Renderer() { g_object_unref(pango_); }

namespace {

// The caller owns the returned layout and must unref it. The size is absolute in pixels times
// `PANGO_SCALE`: 10 pt at 144 dpi is 20 px.
PangoLayout* make_layout(PangoContext* ctx, std::string_view text, const FontSpec& font, double dpi, HAlign ha) {
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* desc = pango_font_description_from_string("DejaVu Sans");
  pango_font_description_set_absolute_size(desc, font.size_pt * dpi / 72.0 * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  if (font.markup) {
    pango_layout_set_markup(layout, text.data(), static_cast<int>(text.size()));
  } else {
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  }
  pango_layout_set_alignment(layout, ha == HAlign::Left    ? PANGO_ALIGN_LEFT
                                     : ha == HAlign::Right ? PANGO_ALIGN_RIGHT
                                                           : PANGO_ALIGN_CENTER);
  return layout;
}

// Uses the logical rectangle, not the ink one, so the box includes line spacing; the baseline is
// measured from the layout top to its first line.
TextExtent extent_of(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE,
          static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE};
}

}  // namespace

// Measured left-aligned; `draw_text` builds its own layout with the real alignment.
TextExtent Renderer::measure(std::string_view text, const FontSpec& font) const {
  PangoLayout* layout = make_layout(pango_, text, font, dpi_, HAlign::Left);
  TextExtent e = extent_of(layout);
  g_object_unref(layout);
  return e;
}

Renderer::Placement Renderer::place(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va,
                                    double rotation_deg) const {
  const TextExtent e = measure(text, font);
  const double th = -rotation_deg * std::numbers::pi / 180.0;  // screen y points down
  const double c = std::cos(th), s = std::sin(th);
  auto rot = [&](double x, double y) { return Point{x * c - y * s, x * s + y * c}; };
  Rect box;
  for (auto [x, y] : std::array<std::pair<double, double>, 4>{{{0, 0}, {e.width, 0}, {0, e.height}, {e.width, e.height}}}) {
    box.unite(rot(x, y));
  }
  // Horizontal alignment always uses the rotated bounding box.
  double ref_x = ha == HAlign::Left ? box.x0 : ha == HAlign::Right ? box.x1 : 0.5 * (box.x0 + box.x1);
  double ref_y = 0.0;
  switch (va) {
    case VAlign::Top: ref_y = box.y0; break;
    case VAlign::Bottom: ref_y = box.y1; break;
    case VAlign::Center: ref_y = 0.5 * (box.y0 + box.y1); break;
    case VAlign::Baseline: {
      // The baseline of the first line, rotated; horizontal alignment stays on the bbox.
      const Point b = rot(0.0, e.baseline);
      ref_y = rotation_deg == 0.0 ? e.baseline : b.y;
      break;
    }
  }
  // Moving by (`tx`, `ty`) carries the reference point onto `at`; the layout origin lands at
  // (`tx`, `ty`), where `draw_text` translates to.
  const double tx = at.x - ref_x, ty = at.y - ref_y;
  return {Rect{box.x0 + tx, box.y0 + ty, box.x1 + tx, box.y1 + ty}, tx, ty};
}

Rect Renderer::text_bbox(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va,
                         double rotation_deg) const {
  // Empty text gives an empty `Rect`, which `Rect::unite` ignores.
  if (text.empty()) return {};
  return place(text, font, at, ha, va, rotation_deg).bbox;
}

Rect Renderer::draw_text(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va,
                         const Color& color, double rotation_deg) const {
  if (text.empty()) return {};
  const Placement p = place(text, font, at, ha, va, rotation_deg);
  PangoLayout* layout = make_layout(pango_, text, font, dpi_, ha);
  // Translating, then rotating by the same angle `place` used, turns the layout about its origin
  // exactly as the box was computed. Save and restore stop the transform and colour from leaking
  // into later drawing.
  cairo_save(cr_);
  cairo_translate(cr_, p.tx, p.ty);
  cairo_rotate(cr_, -rotation_deg * std::numbers::pi / 180.0);
  set_color(color);
  cairo_move_to(cr_, 0, 0);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
  return p.bbox;
}

void Renderer::set_color(const Color& c) const { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }

void Renderer::fill_path(const Color& face, const std::optional<Color>& edge, double edge_width_pt) const {
  set_color(face);
  // With no edge, `cairo_fill` alone consumes the path; otherwise the path is kept for the stroke.
  if (!edge || edge_width_pt <= 0) {
    cairo_fill(cr_);
    return;
  }
  cairo_fill_preserve(cr_);
  set_color(*edge);
  set_line(edge_width_pt, LineStyle::Solid);
  cairo_stroke(cr_);
}

// For example, 2 pt at 72 dpi gives a 2 px unit, so "dashed" is 7.4 px on and 3.2 px off; a 0.5 pt
// line still uses a 1 pt unit.
void Renderer::set_line(double width_pt, LineStyle style) const {
  const double w = pt(width_pt);
  cairo_set_line_width(cr_, w);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  // Dash lengths in units of the line width (at least one point), as
  // plotting users know them.
  const double unit = pt(std::max(width_pt, 1.0));
  switch (style) {
    case LineStyle::Dashed: {
      const double d[] = {3.7 * unit, 1.6 * unit};
      cairo_set_dash(cr_, d, 2, 0);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
      break;
    }
    case LineStyle::Dotted: {
      const double d[] = {1.0 * unit, 1.65 * unit};
      cairo_set_dash(cr_, d, 2, 0);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
      break;
    }
    case LineStyle::DashDot: {
      const double d[] = {6.4 * unit, 1.6 * unit, 1.0 * unit, 1.6 * unit};
      cairo_set_dash(cr_, d, 4, 0);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
      break;
    }
    default:
      // Solid and None clear the dash, because the Cairo context otherwise keeps the last pattern
      // set; every style ends with butt caps.
      cairo_set_dash(cr_, nullptr, 0, 0);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
      break;
  }
}

// Builds the path only; the caller fills or strokes it. Clamping to half the shorter side keeps
// the arcs from crossing: a 20 x 10 box asked for radius 8 gets 5.
void Renderer::rounded_rect(const Rect& r, double radius) const {
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  const double pi = std::numbers::pi;
  // A new sub-path keeps the first arc from being joined by a line to the current point.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, r.x1 - radius, r.y0 + radius, radius, -pi / 2, 0);
  cairo_arc(cr_, r.x1 - radius, r.y1 - radius, radius, 0, pi / 2);
  cairo_arc(cr_, r.x0 + radius, r.y1 - radius, radius, pi / 2, pi);
  cairo_arc(cr_, r.x0 + radius, r.y0 + radius, radius, pi, 1.5 * pi);
  cairo_close_path(cr_);
}

}  // namespace tessaron::figure
