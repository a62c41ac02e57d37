// Drawing primitives shared by every part of the figure engine.
//
// A Renderer wraps one Cairo context and one Pango context for the duration
// of a single render. Everything is measured in device pixels of the target
// resolution (points are converted with the figure's dpi), y pointing down.
// The Pango context is created per render from the calling thread's font
// map, so several figures can be drawn on several threads at once; nothing
// here is shared between renders.
#pragma once

#include <algorithm>
#include <limits>
#include <string>
#include <optional>
#include <string_view>

#include "figure/color.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;

namespace tessaron::figure {

struct Point {
  double x = 0.0, y = 0.0;
};

/// An axis-aligned rectangle in pixels (y down); an empty one has x0 > x1.
struct Rect {
  double x0 = std::numeric_limits<double>::infinity();
  double y0 = std::numeric_limits<double>::infinity();
  double x1 = -std::numeric_limits<double>::infinity();
  double y1 = -std::numeric_limits<double>::infinity();

  [[nodiscard]] static Rect xywh(double x, double y, double w, double h) { return {x, y, x + w, y + h}; }
  [[nodiscard]] double width() const { return x1 - x0; }
  [[nodiscard]] double height() const { return y1 - y0; }
  [[nodiscard]] bool empty() const { return !(x0 <= x1 && y0 <= y1); }
  void unite(const Rect& o) {
    if (o.empty()) return;
    x0 = std::min(x0, o.x0), y0 = std::min(y0, o.y0), x1 = std::max(x1, o.x1), y1 = std::max(y1, o.y1);
  }
  void unite(Point p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  [[nodiscard]] bool intersects(const Rect& o) const {
    return !empty() && !o.empty() && x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
  [[nodiscard]] bool contains(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  [[nodiscard]] bool contains(const Rect& o) const {
    return o.x0 >= x0 - 1e-6 && o.x1 <= x1 + 1e-6 && o.y0 >= y0 - 1e-6 && o.y1 <= y1 + 1e-6;
  }
};

enum class LineStyle { Solid, Dashed, Dotted, DashDot, None };

/// "-" / "solid", "--" / "dashed", ":" / "dotted", "-." / "dashdot", "" / "none".
/// Throws std::invalid_argument for anything else.
[[nodiscard]] LineStyle parse_linestyle(std::string_view text);
/// The short form: "-", "--", ":", "-." or "none".
[[nodiscard]] std::string linestyle_text(LineStyle style);

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom, Baseline };

[[nodiscard]] HAlign parse_halign(std::string_view text);
[[nodiscard]] VAlign parse_valign(std::string_view text);

struct FontSpec {
  double size_pt = 10.0;
  bool bold = false;
  bool markup = false;  ///< the text is Pango markup (used for exponents)
};

/// Size of a laid-out text in pixels and the distance from its top to the
/// first baseline.
struct TextExtent {
  double width = 0.0, height = 0.0, baseline = 0.0;
};

class Renderer {
 public:
  Renderer(cairo_t* cr, double dpi);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  [[nodiscard]] cairo_t* cr() const { return cr_; }
  [[nodiscard]] double dpi() const { return dpi_; }
  /// Points to pixels.
  [[nodiscard]] double pt(double points) const { return points * dpi_ / 72.0; }

  [[nodiscard]] TextExtent measure(std::string_view text, const FontSpec& font) const;
  /// The bounding box the text would occupy when anchored at `at` with the
  /// given alignment of its (rotated) bounding box; rotation in degrees,
  /// counter-clockwise.
  [[nodiscard]] Rect text_bbox(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va,
                               double rotation_deg = 0.0) const;
  /// Draws the text as text_bbox places it and returns that box.
  Rect draw_text(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va, const Color& color,
                 double rotation_deg = 0.0) const;

  void set_color(const Color& c) const;
  /// Stroke settings: width in points, dash pattern scaled by the width.
  void set_line(double width_pt, LineStyle style) const;
  /// Fills the current path with `face` and, when `edge` is given and
  /// `edge_width_pt` > 0, outlines it with a solid line; clears the path.
  void fill_path(const Color& face, const std::optional<Color>& edge, double edge_width_pt) const;
  /// A rounded rectangle path (radius in pixels).
  void rounded_rect(const Rect& r, double radius) const;

 private:
  struct Placement {
    Rect bbox;
    double tx, ty;  // where the layout origin goes before rotation
  };
  Placement place(std::string_view text, const FontSpec& font, Point at, HAlign ha, VAlign va,
                  double rotation_deg) const;

  cairo_t* cr_;
  PangoContext* pango_;
  double dpi_;
};

}  // namespace tessaron::figure
