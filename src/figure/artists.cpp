/*
 * Draws the figure's artists, namely lines, scatters, filled bands, spans, bars, arrows, text and
 * tables, onto a Cairo context through a Renderer, with DataTransform mapping data, axes-fraction
 * or mixed coordinates to pixels. Each artist's draw builds a Cairo path and fills or strokes it.
 * The data artists also widen a Bounds with the values an axis scale can show, give a legend
 * entry, and (all but Span) score their overlap with a pixel rectangle. Text and Table instead
 * report the rectangle they take. Values a log axis cannot show are skipped when drawing and when
 * widening bounds.
 */
#include "figure/artists.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessaron::figure {
namespace {

// Maps a value to its position along the axis before interpolation: log10 on log scales, unchanged
// on linear ones. Non-positive values yield -inf or NaN on log scales, so callers check validity
// first.
double fwd(double v, Scale s) { return s == Scale::Log ? std::log10(v) : v; }

// Uses one p/q pair per rectangle edge. A segment parallel to an edge (p == 0) is rejected if it
// lies outside that edge. Otherwise q/p raises the entry parameter t0 (p < 0) or lowers the exit
// parameter t1 (p > 0). Example: a=(0,5), b=(10,5), rect x 2..4, y 0..10 gives t0=0.2 and t1=0.4,
// so it hits.
bool segment_hits_rect(Point a, Point b, const Rect& r) {
  if (r.contains(a) || r.contains(b)) return true;
  // Liang-Barsky clip: does any part of the segment fall inside?
  double t0 = 0.0, t1 = 1.0;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - r.x0, r.x1 - a.x, a.y - r.y0, r.y1 - a.y};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
    } else {
      const double t = q[i] / p[i];
      if (p[i] < 0.0) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
    }
  }
  return t0 <= t1;
}

// Per-item lookups broadcast the last element past the end and fall back to a default when empty.
// For example, sizes={25} gives 25 for every point, and sizes={} gives 36 in Scatter.
Color at(const std::vector<Color>& v, std::size_t i) { return v.empty() ? Color{} : v[std::min(i, v.size() - 1)]; }
double at(const std::vector<double>& v, std::size_t i, double dflt) {
  return v.empty() ? dflt : v[std::min(i, v.size() - 1)];
}

}  // namespace

// Interpolates linearly in transformed space between the view limits. Example: log scale, x0=1,
// x1=100, x=10 gives a=0, b=2, fraction 0.5, so the middle of the box.
double DataTransform::px_x(double x) const {
  const double a = fwd(x0, xscale), b = fwd(x1, xscale);
  return box.x0 + (fwd(x, xscale) - a) / (b - a) * box.width();
}

// Measured up from box.y1 because pixel y grows downward, so larger data values sit higher.
double DataTransform::px_y(double y) const {
  const double a = fwd(y0, yscale), b = fwd(y1, yscale);
  return box.y1 - (fwd(y, yscale) - a) / (b - a) * box.height();
}

// The mixed cases take one axis as a fraction of the box (0 to 1) and the other in data units. For
// example, XAxesYData with x from 0 to 1 spans the full box width at a data height.
Point DataTransform::to_px(Coords c, double x, double y) const {
  switch (c) {
    case Coords::Data: return data_to_px(x, y);
    case Coords::Axes: return axes_to_px(x, y);
    case Coords::XAxesYData: return {box.x0 + x * box.width(), px_y(y)};
    case Coords::XDataYAxes: return {px_x(x), box.y1 - y * box.height()};
  }
  return {};
}

// A value is drawable when finite and, on a log scale, strictly positive.
bool DataTransform::valid_x(double x) const { return std::isfinite(x) && (xscale == Scale::Linear || x > 0.0); }
bool DataTransform::valid_y(double y) const { return std::isfinite(y) && (yscale == Scale::Linear || y > 0.0); }

// Values the scale cannot show are ignored, so a zero on a log axis does not pull the limit down.
void Bounds::add_x(double x, Scale s) {
  if (!std::isfinite(x) || (s == Scale::Log && x <= 0.0)) return;
  xmin = std::min(xmin, x), xmax = std::max(xmax, x);
}

void Bounds::add_y(double y, Scale s) {
  if (!std::isfinite(y) || (s == Scale::Log && y <= 0.0)) return;
  ymin = std::min(ymin, y), ymax = std::max(ymax, y);
}

LegendEntry LegendEntry::line(std::string label, Color color, std::string_view linestyle, double linewidth,
                              double alpha) {
  LegendEntry e;
  e.label = std::move(label);
  e.kind = Kind::Line;
  e.color = color;
  e.linestyle = parse_linestyle(linestyle);
  e.linewidth = linewidth;
  e.alpha = alpha;
  return e;
}

LegendEntry LegendEntry::patch(std::string label, Color face, std::optional<Color> edge, double alpha) {
  LegendEntry e;
  e.label = std::move(label);
  e.kind = Kind::Patch;
  e.color = face;
  e.edgecolor = edge;
  e.alpha = alpha;
  return e;
}

// Builds the path for the marker code, with h as half the size. "." is a circle of half the radius
// of "o". An unknown code returns before touching the colour, so nothing is drawn. "x" and "+" are
// stroke-only, drawn in the edge colour or else the face colour, at least 1 pt wide.
void draw_marker(const Renderer& r, std::string_view marker, Point c, double size, const Color& face,
                 const std::optional<Color>& edge, double edge_width_px) {
  cairo_t* cr = r.cr();
  const double h = size / 2.0;
  bool fillable = true;
  cairo_new_path(cr);
  if (marker == "o" || marker == ".") {
    cairo_arc(cr, c.x, c.y, marker == "." ? h * 0.5 : h, 0, 2 * std::numbers::pi);
  } else if (marker == "s") {
    cairo_rectangle(cr, c.x - h, c.y - h, size, size);
  } else if (marker == "^" || marker == "v") {
    // s flips the triangle. Pixel y grows downward, so "^" puts its apex above the centre and "v"
    // below.
    const double s = marker == "^" ? 1.0 : -1.0;
    cairo_move_to(cr, c.x, c.y - s * h);
    cairo_line_to(cr, c.x - h, c.y + s * h);
    cairo_line_to(cr, c.x + h, c.y + s * h);
    cairo_close_path(cr);
  } else if (marker == "D") {
    // The diamond is narrowed to 0.8 of its height.
    cairo_move_to(cr, c.x, c.y - h);
    cairo_line_to(cr, c.x + h * 0.8, c.y);
    cairo_line_to(cr, c.x, c.y + h);
    cairo_line_to(cr, c.x - h * 0.8, c.y);
    cairo_close_path(cr);
  } else if (marker == "x") {
    fillable = false;
    cairo_move_to(cr, c.x - h, c.y - h), cairo_line_to(cr, c.x + h, c.y + h);
    cairo_move_to(cr, c.x - h, c.y + h), cairo_line_to(cr, c.x + h, c.y - h);
  } else if (marker == "+") {
    fillable = false;
    cairo_move_to(cr, c.x - h, c.y), cairo_line_to(cr, c.x + h, c.y);
    cairo_move_to(cr, c.x, c.y - h), cairo_line_to(cr, c.x, c.y + h);
  } else {
    return;
  }
  if (fillable) {
    r.set_color(face);
    if (edge && edge_width_px > 0) {
      // fill_preserve keeps the path so the same outline can be stroked after the fill.
      cairo_fill_preserve(cr);
      r.set_color(*edge);
      // The dash is cleared because the Cairo context is shared and an earlier dashed line would
      // otherwise dash the marker outline.
      cairo_set_dash(cr, nullptr, 0, 0);
      cairo_set_line_width(cr, edge_width_px);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
  } else {
    r.set_color(edge.value_or(face));
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_set_line_width(cr, std::max(edge_width_px, r.pt(1.0)));
    cairo_stroke(cr);
  }
}

// ---------------------------------------------------------------- Line2D

void Line2D::draw(const Renderer& r, const DataTransform& t) const {
  // Only the first min(x.size(), y.size()) points are used; extra entries in the longer array are
  // ignored.
  cairo_t* cr = r.cr();
  const Color c = color.with_alpha(alpha);
  const std::size_t n = std::min(x.size(), y.size());
  // An axis given in data coordinates must be valid for its scale. An axis given as an axes
  // fraction only needs to be finite.
  auto ok = [&](std::size_t i) {
    switch (coords) {
      case Coords::Data: return t.valid_x(x[i]) && t.valid_y(y[i]);
      case Coords::XAxesYData: return std::isfinite(x[i]) && t.valid_y(y[i]);
      case Coords::XDataYAxes: return t.valid_x(x[i]) && std::isfinite(y[i]);
      case Coords::Axes: return std::isfinite(x[i]) && std::isfinite(y[i]);
    }
    return false;
  };
  // The line is drawn only when it has a style and a positive width. Markers are handled
  // separately afterwards, so they sit on top of it.
  if (linestyle != LineStyle::None && linewidth > 0) {
    cairo_new_path(cr);
    bool pen_down = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ok(i)) {
        pen_down = false;  // a gap breaks the line, as missing data should
        continue;
      }
      const Point p = t.to_px(coords, x[i], y[i]);
      if (pen_down) {
        cairo_line_to(cr, p.x, p.y);
      } else {
        cairo_move_to(cr, p.x, p.y);
        pen_down = true;
      }
    }
    r.set_color(c);
    r.set_line(linewidth, linestyle);
    // Solid lines get square caps, which extend each end by half the width. Other styles keep the
    // caps left by set_line.
    if (linestyle == LineStyle::Solid) cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_stroke(cr);
  }
  if (!marker.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      // Markers take the line's colour for both face and edge, with a 1 pt edge. markersize is in
      // points.
      if (ok(i)) draw_marker(r, marker, t.to_px(coords, x[i], y[i]), r.pt(markersize), c, c, r.pt(1.0));
    }
  }
}

// Only coordinates given in data units widen the bounds. An axes-fraction axis never moves the
// limits.
void Line2D::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (coords == Coords::Data || coords == Coords::XDataYAxes) b.add_x(x[i], xs);
    if (coords == Coords::Data || coords == Coords::XAxesYData) b.add_y(y[i], ys);
  }
}

// Counts 1 for each point inside the rectangle and 1 for each drawn segment crossing it. Two
// points outside whose segment crosses add 1. Points are filtered only for being finite.
double Line2D::overlap(const DataTransform& t, const Rect& rect) const {
  double bad = 0.0;
  const std::size_t n = std::min(x.size(), y.size());
  bool have_prev = false;
  Point prev;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
      have_prev = false;
      continue;
    }
    const Point p = t.to_px(coords, x[i], y[i]);
    if (rect.contains(p)) bad += 1.0;
    if (have_prev && linestyle != LineStyle::None && segment_hits_rect(prev, p, rect)) bad += 1.0;
    prev = p, have_prev = true;
  }
  return bad;
}

// Unlike LegendEntry::line, it also carries the marker and its size, so the legend can show both.
std::optional<LegendEntry> Line2D::legend_entry() const {
  LegendEntry e;
  e.label = label;
  e.kind = LegendEntry::Kind::Line;
  e.color = color;
  e.alpha = alpha;
  e.linestyle = linestyle;
  e.linewidth = linewidth;
  e.marker = marker;
  e.marker_size = markersize;
  return e;
}

// ---------------------------------------------------------------- Scatter

void Scatter::draw(const Renderer& r, const DataTransform& t) const {
  // sizes are marker areas in points squared, and the diameter is their square root. The default
  // 36 gives 6 pt. Negative sizes are clamped to 0.
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!t.valid_x(x[i]) || !t.valid_y(y[i])) continue;
    const double diameter = r.pt(std::sqrt(std::max(0.0, at(sizes, i, 36.0))));
    std::optional<Color> edge;
    // Without an edgecolor the marker is filled only; otherwise the edge shares the scatter's
    // alpha.
    if (edgecolor) edge = edgecolor->with_alpha(alpha);
    draw_marker(r, marker, t.data_to_px(x[i], y[i]), diameter, at(colors, i).with_alpha(alpha), edge,
                r.pt(linewidth));
  }
}

// A point widens the bounds only if both coordinates are finite.
void Scatter::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i]) && std::isfinite(y[i])) b.add_x(x[i], xs), b.add_y(y[i], ys);
  }
}

double Scatter::overlap(const DataTransform& t, const Rect& rect) const {
  double bad = 0.0;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (t.valid_x(x[i]) && t.valid_y(y[i]) && rect.contains(t.data_to_px(x[i], y[i]))) bad += 1.0;
  }
  return bad;
}

// The legend shows the first colour and first size, with size converted from area to a diameter in
// points.
std::optional<LegendEntry> Scatter::legend_entry() const {
  LegendEntry e;
  e.label = label;
  e.kind = LegendEntry::Kind::Marker;
  e.color = at(colors, 0);
  e.edgecolor = edgecolor;
  e.alpha = alpha;
  e.marker = marker;
  e.marker_size = std::sqrt(std::max(0.0, at(sizes, 0, 36.0)));
  return e;
}

// ---------------------------------------------------------------- FillBetween

void FillBetween::draw(const Renderer& r, const DataTransform& t) const {
  cairo_t* cr = r.cr();
  const std::size_t n = std::min({x.size(), y1.size(), y2.size()});
  // Each run of valid points becomes its own polygon, so gaps stay open.
  std::size_t i = 0;
  cairo_new_path(cr);
  while (i < n) {
    auto ok = [&](std::size_t k) { return t.valid_x(x[k]) && t.valid_y(y1[k]) && t.valid_y(y2[k]); };
    while (i < n && !ok(i)) ++i;
    std::size_t j = i;
    while (j < n && ok(j)) ++j;
    // Runs shorter than two points are skipped. Each longer run is traced forward along y1, back
    // along y2 and closed. Example: valid at 0,1,2, invalid at 3, valid at 4 gives one polygon
    // over 0..2, and point 4 is dropped.
    if (j - i >= 2) {
      for (std::size_t k = i; k < j; ++k) {
        const Point p = t.data_to_px(x[k], y1[k]);
        k == i ? cairo_move_to(cr, p.x, p.y) : cairo_line_to(cr, p.x, p.y);
      }
      // Counting down with k-- > i visits j-1 down to i without unsigned underflow.
      for (std::size_t k = j; k-- > i;) {
        const Point p = t.data_to_px(x[k], y2[k]);
        cairo_line_to(cr, p.x, p.y);
      }
      cairo_close_path(cr);
    }
    i = j;
  }
  // All polygons sit in one path, so they are filled and outlined in one fill_path call.
  r.fill_path(facecolor.with_alpha(alpha), edgecolor ? std::optional(edgecolor->with_alpha(alpha)) : std::nullopt,
              linewidth);
}

void FillBetween::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  const std::size_t n = std::min({x.size(), y1.size(), y2.size()});
  for (std::size_t i = 0; i < n; ++i) b.add_x(x[i], xs), b.add_y(y1[i], ys), b.add_y(y2[i], ys);
}

// Each edge point counts half, so a column with both ends inside scores 1.
double FillBetween::overlap(const DataTransform& t, const Rect& rect) const {
  double bad = 0.0;
  const std::size_t n = std::min({x.size(), y1.size(), y2.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (!t.valid_x(x[i]) || !t.valid_y(y1[i]) || !t.valid_y(y2[i])) continue;
    if (rect.contains(t.data_to_px(x[i], y1[i]))) bad += 0.5;
    if (rect.contains(t.data_to_px(x[i], y2[i]))) bad += 0.5;
  }
  return bad;
}

std::optional<LegendEntry> FillBetween::legend_entry() const {
  // The edge is passed to the legend only when it would actually be drawn, that is, with a
  // positive linewidth.
  return LegendEntry::patch(label, facecolor, edgecolor && linewidth > 0 ? edgecolor : std::nullopt, alpha);
}

// ---------------------------------------------------------------- Span

void Span::draw(const Renderer& r, const DataTransform& t) const {
  // The span covers the whole box across its other axis. min and max make the order of lo and hi
  // irrelevant.
  cairo_t* cr = r.cr();
  Rect px;
  if (vertical) {
    px = {std::min(t.px_x(lo), t.px_x(hi)), t.box.y0, std::max(t.px_x(lo), t.px_x(hi)), t.box.y1};
  } else {
    px = {t.box.x0, std::min(t.px_y(lo), t.px_y(hi)), t.box.x1, std::max(t.px_y(lo), t.px_y(hi))};
  }
  cairo_new_path(cr);
  cairo_rectangle(cr, px.x0, px.y0, px.width(), px.height());
  r.fill_path(facecolor.with_alpha(alpha), edgecolor ? std::optional(edgecolor->with_alpha(alpha)) : std::nullopt,
              linewidth);
}

// A span widens only the axis it is measured on.
void Span::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  if (vertical) {
    b.add_x(lo, xs), b.add_x(hi, xs);
  } else {
    b.add_y(lo, ys), b.add_y(hi, ys);
  }
}

std::optional<LegendEntry> Span::legend_entry() const {
  return LegendEntry::patch(label, facecolor, edgecolor && linewidth > 0 ? edgecolor : std::nullopt, alpha);
}

// ---------------------------------------------------------------- Bars

void Bars::draw(const Renderer& r, const DataTransform& t) const {
  cairo_t* cr = r.cr();
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Defaults are width 0.8, bottom 0 and height 0. Each bar is centred on x[i].
    const double w = at(width, i, 0.8), b = at(bottom, i, 0.0), h = at(height, i, 0.0);
    if (!std::isfinite(h) || !std::isfinite(x[i])) continue;
    const double xa = x[i] - w / 2, xb = x[i] + w / 2;
    double ya = b, yb = b + h;
    if (t.yscale == Scale::Log) {
      // Bars on a log axis start at the bottom of the view.
      if (ya <= 0) ya = t.y0;
      // On a log axis a bar whose top is not positive cannot be shown and is skipped. A bar with
      // bottom 0 and height 5 is drawn from t.y0 up to 5.
      if (yb <= 0) continue;
    }
    Point p0 = t.data_to_px(xa, ya), p1 = t.data_to_px(xb, yb);
    // Cairo's fixed-point coordinates overflow near 2^23 px, and a bar far
    // taller than its view (clipped anyway) would then vanish: bring its
    // corners within a range well outside any panel first.
    constexpr double kFar = 1e6;
    for (Point* p : {&p0, &p1}) {
      p->x = std::clamp(p->x, -kFar, kFar);
      p->y = std::clamp(p->y, -kFar, kFar);
    }
    cairo_new_path(cr);
    // min and abs keep the rectangle's size positive for negative heights or reversed axes.
    cairo_rectangle(cr, std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::abs(p1.x - p0.x), std::abs(p1.y - p0.y));
    r.set_color(at(facecolors, i).with_alpha(alpha));
    if (edgecolor && linewidth > 0) {
      cairo_fill_preserve(cr);
      r.set_color(edgecolor->with_alpha(alpha));
      r.set_line(linewidth, LineStyle::Solid);
      // Miter joins keep the outline's corners square.
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
  }
}

// The bottom is included, so bars from 0 pull a linear y-limit to 0. On a log scale add_y drops
// that 0.
void Bars::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = at(width, i, 0.8), bo = at(bottom, i, 0.0), h = at(height, i, 0.0);
    if (!std::isfinite(h)) continue;
    b.add_x(x[i] - w / 2, xs), b.add_x(x[i] + w / 2, xs);
    b.add_y(bo, ys), b.add_y(bo + h, ys);
  }
}

// Mirrors draw's log-axis handling: bars with a non-positive top are skipped and a non-positive
// bottom is lifted to t.y0. Each bar whose pixel box meets the rectangle counts 1.
double Bars::overlap(const DataTransform& t, const Rect& rect) const {
  double bad = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = at(width, i, 0.8), bo = at(bottom, i, 0.0), h = at(height, i, 0.0);
    if (!std::isfinite(h) || (t.yscale == Scale::Log && bo + h <= 0)) continue;
    Rect px;
    px.unite(t.data_to_px(x[i] - w / 2, t.yscale == Scale::Log && bo <= 0 ? t.y0 : bo));
    px.unite(t.data_to_px(x[i] + w / 2, bo + h));
    if (px.intersects(rect)) bad += 1.0;
  }
  return bad;
}

std::optional<LegendEntry> Bars::legend_entry() const {
  return LegendEntry::patch(label, at(facecolors, 0), edgecolor && linewidth > 0 ? edgecolor : std::nullopt, alpha);
}

// ---------------------------------------------------------------- Arrow

void Arrow::draw(const Renderer& r, const DataTransform& t) const {
  const Point a = t.data_to_px(x_tail, y_tail), b = t.data_to_px(x_head, y_head);
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = std::hypot(dx, dy);
  // The negated test also rejects a NaN length, such as from non-finite endpoints.
  if (!(len > 0)) return;
  const double ux = dx / len, uy = dy / len;
  // Shorten both ends so the arrow does not touch what it points from or to.
  const Point tail{a.x + ux * shrink * len, a.y + uy * shrink * len};
  const Point head{b.x - ux * shrink * len, b.y - uy * shrink * len};
  // l is the length left after shrinking both ends. Example: len 100 px, shrink 0.05 puts the tail
  // at 5 and the head at 95, so l is 90. The head length is capped at l so it never reaches past
  // the tail.
  const double l = len * (1 - 2 * shrink);
  const double hl = std::min(r.pt(head_length), l);
  const double hw = r.pt(head_width) / 2, sw = r.pt(shaft_width) / 2;
  // (nx, ny) is the unit normal. The outline runs up one side of the shaft, out to the head's
  // barb, to the tip and back down the other side.
  const double nx = -uy, ny = ux;
  const Point base{head.x - ux * hl, head.y - uy * hl};
  cairo_t* cr = r.cr();
  cairo_new_path(cr);
  cairo_move_to(cr, tail.x + nx * sw, tail.y + ny * sw);
  cairo_line_to(cr, base.x + nx * sw, base.y + ny * sw);
  cairo_line_to(cr, base.x + nx * hw, base.y + ny * hw);
  cairo_line_to(cr, head.x, head.y);
  cairo_line_to(cr, base.x - nx * hw, base.y - ny * hw);
  cairo_line_to(cr, base.x - nx * sw, base.y - ny * sw);
  cairo_line_to(cr, tail.x - nx * sw, tail.y - ny * sw);
  cairo_close_path(cr);
  r.set_color(facecolor.with_alpha(alpha));
  cairo_fill_preserve(cr);
  // The outline is 0.5 pt wide, in the edge colour or else the face colour.
  r.set_color(edgecolor.value_or(facecolor).with_alpha(alpha));
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_line_width(cr, r.pt(0.5));
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_stroke(cr);
}

// ---------------------------------------------------------------- Text

Rect Text::bbox(const Renderer& r, const DataTransform& t) const {
  // The padding is box->pad times the font size, in points. Example: pad 0.3 with a 10 pt font
  // adds 3 pt on each side. An empty text box gets no padding.
  const Point p = t.to_px(coords, x, y);
  Rect b = r.text_bbox(text, font, p, ha, va, rotation);
  if (box && !b.empty()) {
    const double pad = r.pt(box->pad * font.size_pt);
    b = {b.x0 - pad, b.y0 - pad, b.x1 + pad, b.y1 + pad};
  }
  return b;
}

void Text::draw(const Renderer& r, const DataTransform& t) const {
  const Point p = t.to_px(coords, x, y);
  // The box is filled before the text so the text sits on top. Its alpha is the box's own alpha
  // multiplied by the text's.
  if (box) {
    const Rect b = bbox(r, t);
    cairo_t* cr = r.cr();
    cairo_new_path(cr);
    if (box->rounded) {
      // The rounded corners use the padding as their radius.
      r.rounded_rect(b, r.pt(box->pad * font.size_pt));
    } else {
      cairo_rectangle(cr, b.x0, b.y0, b.width(), b.height());
    }
    r.fill_path(box->facecolor.with_alpha(box->alpha * alpha), box->edgecolor.with_alpha(box->alpha * alpha),
                box->linewidth);
  }
  r.draw_text(text, font, p, ha, va, color.with_alpha(alpha), rotation);
}

Rect Text::outside_bbox(const Renderer& r, const DataTransform& t) const {
  // Returns an empty Rect when the text is clipped or hidden; otherwise it is the padded bbox.
  if (clip || !visible) return {};
  return bbox(r, t);
}

// ---------------------------------------------------------------- Table

void Table::draw(const Renderer& r, const DataTransform& t) const {
  // An empty table draws nothing.
  if (cells.empty()) return;
  cairo_t* cr = r.cr();
  // bbox is [x, y, width, height] in axes fractions. The top-left pixel uses bbox[1]+bbox[3]
  // because pixel y grows downward. Example: {0, 0, 1, 0.5} fills the lower half.
  const Point p0 = t.axes_to_px(bbox[0], bbox[1] + bbox[3]);
  const Point p1 = t.axes_to_px(bbox[0] + bbox[2], bbox[1]);
  // Every cell has the same size, set by cols() and rows(). A row with fewer cells leaves the rest
  // of its width blank.
  const double w = (p1.x - p0.x) / static_cast<double>(cols());
  const double h = (p1.y - p0.y) / static_cast<double>(rows());
  const double text_pad = 0.1 * w;  // keeps left/right aligned text off the cell edge
  for (std::size_t i = 0; i < rows(); ++i) {
    for (std::size_t j = 0; j < cells[i].size(); ++j) {
      const Cell& c = cells[i][j];
      const double x = p0.x + j * w, y = p0.y + i * h;
      cairo_new_path(cr);
      cairo_rectangle(cr, x, y, w, h);
      r.fill_path(c.facecolor.with_alpha(alpha), edgecolor.with_alpha(alpha), linewidth);
      FontSpec f{fontsize, c.bold, false};
      // Left- and right-aligned text is inset by 10 % of the cell width; centred text sits at the
      // middle.
      const double tx = cell_align == HAlign::Left ? x + text_pad : cell_align == HAlign::Right ? x + w - text_pad : x + w / 2;
      r.draw_text(c.text, f, {tx, y + h / 2}, cell_align, VAlign::Center, Color{0, 0, 0, alpha});
    }
  }
}

// Always reports the table's full axes-fraction box in pixels, whatever its contents.
Rect Table::outside_bbox(const Renderer& /*r*/, const DataTransform& t) const {
  Rect b;
  b.unite(t.axes_to_px(bbox[0], bbox[1]));
  b.unite(t.axes_to_px(bbox[0] + bbox[2], bbox[1] + bbox[3]));
  return b;
}

}  // namespace tessaron::figure
