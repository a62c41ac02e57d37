/*
 * Draws a 3-D panel: surfaces stored as grids of z values, a z axis with its own limits and label,
 * and a camera set by elevation, azimuth and focal length. Plotting stores a Surface3D and fixes
 * its colour range at once. render() takes the x and y limits from the base panel and z limits
 * from get_zlim(), builds a Projector from the view angles, and fits the eight box corners into
 * the pixel box. It then draws the panes and grid, the three axes with their ticks and labels, the
 * surface quads far to near, and finally the title and legend. The same pass with draw false only
 * measures, returning the box that drawing would cover.
 */
#include "figure/axes3d.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace tessaron::figure {

// Colours a cell by the mean of its four corner heights, mapped between vmin and vmax; e.g.
// corners 1, 2, 3, 4 give z 2.5, and with vmin 0 and vmax 10 that gives t 0.25. When the range is
// flat, t is 0.5. render() calls this only for cells whose corners are all finite.
Color Surface3D::cell_color(std::size_t i, std::size_t j) const {
  if (!cmap) return color;
  const double z = 0.25 * (field.at(i, j) + field.at(i + 1, j) + field.at(i + 1, j + 1) + field.at(i, j + 1));
  const double t = vmax > vmin ? (z - vmin) / (vmax - vmin) : 0.5;
  return Colormap::named(*cmap)(t);
}

// Uses only the first and last grid coordinates as the extent; z is handled by get_zlim() instead.
void Surface3D::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  if (field.x.empty() || field.y.empty()) return;
  b.add_x(field.x.front(), xs), b.add_x(field.x.back(), xs);
  b.add_y(field.y.front(), ys), b.add_y(field.y.back(), ys);
}

// Validates the grid before anything reads it. The colour range comes from the finite z values
// alone, and it is scanned before the field is moved into the artist.
Surface3D& Axes3D::plot_surface(Field field, const SurfaceOptions& o) {
  field.validate();
  auto s = std::make_unique<Surface3D>();
  // Start values that any finite height replaces; lo > hi afterwards means no finite value was
  // found, and the range falls back to 0..1.
  double lo = 1e308, hi = -1e308;
  for (double v : field.z) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  s->field = std::move(field);
  s->cmap = o.cmap;
  if (o.cmap) (void)Colormap::named(*o.cmap);  // reject unknown names now, not at render time
  // Takes the next colour of the patch cycle whenever no colour is given, even when a colour map
  // will do the painting.
  s->color = o.color ? *o.color : next_patch_color();
  s->alpha = o.alpha;
  s->edgecolor = o.edgecolor;
  s->linewidth = o.linewidth;
  s->label = o.label;
  // The box hugs the grid: no margins around a surface.
  s->sticky_x = {s->field.x.front(), s->field.x.back()};
  s->sticky_y = {s->field.y.front(), s->field.y.back()};
  s->vmin = lo <= hi ? lo : 0.0;
  s->vmax = lo <= hi ? hi : 1.0;
  return add(std::move(s));
}

void Axes3D::set_zlabel(std::string label, const LabelOptions& o) {
  z_.label = std::move(label);
  z_.label_options = o;
}

void Axes3D::set_zlim(double lo, double hi) {
  // NaN, infinities and equal ends are rejected; a pair with lo above hi is stored as given.
  if (!(std::isfinite(lo) && std::isfinite(hi)) || lo == hi) {
    throw std::invalid_argument(fmt::format("z limits must be two different finite numbers, not {} and {}", lo, hi));
  }
  z_.limits = {lo, hi};
}

// Degrees; render() converts both to radians.
void Axes3D::view_init(double elev, double azim) { elev_ = elev, azim_ = azim; }

// Fixed limits win. Otherwise the range covers every finite height of every surface; with none it
// is 0..1, and with one flat value v it is v-0.5..v+0.5.
std::pair<double, double> Axes3D::get_zlim() const {
  if (z_.limits) return *z_.limits;
  double lo = 1e308, hi = -1e308;
  for (const Surface3D* s : surfaces()) {
    for (double v : s->field.z) {
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
  }
  if (lo > hi) return {0.0, 1.0};
  if (hi == lo) return {lo - 0.5, hi + 0.5};
  // Round outwards to the tick step so that both ends of the vertical axis are labelled.
  const std::vector<double> ticks = nice_ticks(lo, hi, 5);
  if (ticks.size() < 2) return {lo, hi};
  const double step = ticks[1] - ticks[0];
  // The 1e-9 keeps an end already on a multiple of the step from moving a further step through
  // rounding; e.g. with a step of 2, lo 0.3 and hi 10 give 0..10.
  return {std::floor(lo / step + 1e-9) * step, std::ceil(hi / step - 1e-9) * step};
}

namespace {

struct Vec3 {
  double x, y, z;
};

double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Maps data to the normalised box and then to pixels. lims must be set before norm(), and scale,
// cx and cy before px().
struct Projector {
  double lims[3][2];
  double aspect[3] = {1.0, 1.0, 0.75};  // box proportions of x, y, z
  Vec3 eye, right, up;
  double focal = 0.0;
  double scale = 1.0, cx = 0.0, cy = 0.0;

  // Data to the normalised box [-a/2, a/2]^3.
  [[nodiscard]] Vec3 norm(double x, double y, double z) const {
    // Maps lo to -aspect/2 and hi to +aspect/2; e.g. limits 0..10 and x 7.5 give (0.75-0.5)*1 =
    // 0.25. The z axis is squeezed by its 0.75 aspect.
    auto n = [&](int k, double v) {
      return ((v - lims[k][0]) / (lims[k][1] - lims[k][0]) - 0.5) * aspect[k];
    };
    return {n(0, x), n(1, y), n(2, z)};
  }
  // Projection onto the viewer direction, so larger values are nearer the viewer.
  [[nodiscard]] double depth(const Vec3& p) const { return dot(p, eye); }
  [[nodiscard]] Point screen_unscaled(const Vec3& p) const {
    double sx = dot(p, right), sy = dot(p, up);
    if (focal > 0) {
      // Perspective shrinks far points more than near ones; e.g. with focal 1, a point at depth 0
      // is scaled by 1/2.5 = 0.4. A focal of 0 or less leaves the view orthographic.
      const double f = focal / (focal + 1.5 - depth(p));
      sx *= f, sy *= f;
    }
    return {sx, sy};
  }
  [[nodiscard]] Point px(const Vec3& p) const {
    const Point s = screen_unscaled(p);
    // Screen y is subtracted because pixel y grows downwards.
    return {cx + s.x * scale, cy - s.y * scale};
  }
  [[nodiscard]] Point px(double x, double y, double z) const { return px(norm(x, y, z)); }
};

}  // namespace

Rect Axes3D::render(const Renderer& r, const Rect& box, bool draw) const {
  if (!visible_) return {};
  cairo_t* cr = r.cr();
  Projector P;
  const auto [x0, x1] = get_xlim();
  const auto [y0, y1] = get_ylim();
  const auto [z0, z1] = get_zlim();
  P.lims[0][0] = x0, P.lims[0][1] = x1, P.lims[1][0] = y0, P.lims[1][1] = y1, P.lims[2][0] = z0, P.lims[2][1] = z1;
  const double el = elev_ * std::numbers::pi / 180.0, az = azim_ * std::numbers::pi / 180.0;
  // eye is the unit vector towards the viewer; right and up span the screen plane. At elevation 0
  // and azimuth 0 they are x, y and z.
  P.eye = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
  P.right = {-std::sin(az), std::cos(az), 0.0};
  P.up = {-std::sin(el) * std::cos(az), -std::sin(el) * std::sin(az), std::cos(el)};
  P.focal = focal_length_;

  // Fit the projected box into the panel.
  Rect unit;
  // Bits 0, 1 and 2 of k choose the x, y and z end of each of the eight corners.
  for (int k = 0; k < 8; ++k) {
    unit.unite(P.screen_unscaled(P.norm(k & 1 ? x1 : x0, k & 2 ? y1 : y0, k & 4 ? z1 : z0)));
  }
  // The smaller ratio makes the whole projected box fit without distortion; cx and cy then centre
  // it, with cy using + because y is flipped.
  P.scale = std::min(box.width() / unit.width(), box.height() / unit.height());
  P.cx = 0.5 * (box.x0 + box.x1) - 0.5 * (unit.x0 + unit.x1) * P.scale;
  P.cy = 0.5 * (box.y0 + box.y1) + 0.5 * (unit.y0 + unit.y1) * P.scale;

  // Starts as the box's pixel footprint; tick labels, axis labels, the title and the legend grow
  // it.
  Rect tight;
  for (int k = 0; k < 8; ++k) tight.unite(P.px(k & 1 ? x1 : x0, k & 2 ? y1 : y0, k & 4 ? z1 : z0));

  // Back panes are the faces away from the viewer.
  const double xb = P.eye.x > 0 ? x0 : x1, xf = P.eye.x > 0 ? x1 : x0;
  const double yb = P.eye.y > 0 ? y0 : y1, yf = P.eye.y > 0 ? y1 : y0;
  const double zb = P.eye.z > 0 ? z0 : z1;

  const double len_x = std::hypot(P.px(x1, yf, zb).x - P.px(x0, yf, zb).x, P.px(x1, yf, zb).y - P.px(x0, yf, zb).y);
  const double len_y = std::hypot(P.px(xf, y1, zb).x - P.px(xf, y0, zb).x, P.px(xf, y1, zb).y - P.px(xf, y0, zb).y);
  const double len_z = std::hypot(P.px(xb, yf, z1).x - P.px(xb, yf, z0).x, P.px(xb, yf, z1).y - P.px(xb, yf, z0).y);
  // About one tick interval per 40 points of on-screen edge, kept between 2 and 7; e.g. an edge
  // 200 points long gets 5.
  auto bins = [&](double len_px) { return std::clamp(static_cast<int>(len_px / r.pt(40.0)), 2, 7); };
  const TickSet xt = compute_ticks(Scale::Linear, x0, x1, bins(len_x), false);
  const TickSet yt = compute_ticks(Scale::Linear, y0, y1, bins(len_y), false);
  const TickSet zt = compute_ticks(Scale::Linear, z0, z1, bins(len_z), false);

  auto line = [&](Point a, Point b) { cairo_move_to(cr, a.x, a.y), cairo_line_to(cr, b.x, b.y); };

  // Panes and grid lie inside the box footprint already in tight, so measuring skips them.
  if (draw && axis_on_) {
    // Panes.
    auto pane = [&](std::array<Vec3, 4> corners, double grey) {
      cairo_new_path(cr);
      for (int k = 0; k < 4; ++k) {
        const Point p = P.px(corners[k]);
        k == 0 ? cairo_move_to(cr, p.x, p.y) : cairo_line_to(cr, p.x, p.y);
      }
      cairo_close_path(cr);
      r.set_color(Color{grey, grey, grey, 0.5});
      cairo_fill_preserve(cr);
      r.set_color(Color{grey, grey, grey, 1.0});
      r.set_line(0.8, LineStyle::Solid);
      cairo_stroke(cr);
    };
    // The three back faces get slightly different greys so they stay distinguishable.
    pane({P.norm(xb, y0, z0), P.norm(xb, y1, z0), P.norm(xb, y1, z1), P.norm(xb, y0, z1)}, 0.95);
    pane({P.norm(x0, yb, z0), P.norm(x1, yb, z0), P.norm(x1, yb, z1), P.norm(x0, yb, z1)}, 0.90);
    pane({P.norm(x0, y0, zb), P.norm(x1, y0, zb), P.norm(x1, y1, zb), P.norm(x0, y1, zb)}, 0.925);
    // Grid lines on the panes.
    cairo_new_path(cr);
    // Each major tick gives one grid line on each of the two panes that contain that axis
    // direction.
    for (double v : xt.major) line(P.px(v, y0, zb), P.px(v, y1, zb)), line(P.px(v, yb, z0), P.px(v, yb, z1));
    for (double v : yt.major) line(P.px(x0, v, zb), P.px(x1, v, zb)), line(P.px(xb, v, z0), P.px(xb, v, z1));
    for (double v : zt.major) line(P.px(xb, y0, v), P.px(xb, y1, v)), line(P.px(x0, yb, v), P.px(x1, yb, v));
    r.set_color(Color{0.69, 0.69, 0.69});
    r.set_line(0.8, LineStyle::Solid);
    cairo_stroke(cr);
  }

  // Runs when measuring too, because the tick and axis labels extend tight.
  if (axis_on_) {
    const Point centre = P.px(0.5 * (x0 + x1), 0.5 * (y0 + y1), 0.5 * (z0 + z1));
    const FontSpec tick_font{9.0, false, false};
    const Color black{0, 0, 0};
    // One axis: its edge, ticks, tick labels and label, pushed outwards
    // along `out` (a direction in the normalised box, perpendicular to the
    // edge), so labels at a corner do not run into the neighbouring axis.
    auto axis = [&](const TickSet& ts, double vlo, double vhi, auto point_at, Vec3 out, const std::string& label, const LabelOptions& lo,
                    bool vertical_label) {
      const Point e0 = point_at(0.0), e1 = point_at(1.0);
      const Point mid{0.5 * (e0.x + e1.x), 0.5 * (e0.y + e1.y)};
      const Point o0 = P.px(Vec3{0, 0, 0}), o1 = P.px(out);
      double ox = o1.x - o0.x, oy = o1.y - o0.y;
      const double on = std::hypot(ox, oy);
      // When out points straight at the viewer its screen length is zero, so the direction from
      // the panel centre to the edge midpoint is used instead.
      if (on > 0) {
        ox /= on, oy /= on;
      } else {
        ox = mid.x - centre.x, oy = mid.y - centre.y;
        const double m = std::hypot(ox, oy);
        ox /= m, oy /= m;
      }
      if (draw) {
        cairo_new_path(cr);
        line(e0, e1);
        r.set_color(black);
        r.set_line(0.8, LineStyle::Solid);
        cairo_stroke(cr);
      }
      // Tracks how far the farthest tick label reaches, so the axis label sits beyond all of them;
      // 6 points is used when there are no ticks.
      double reach = r.pt(6.0);
      for (std::size_t k = 0; k < ts.major.size(); ++k) {
        const Point p = point_at((ts.major[k] - vlo) / (vhi - vlo));
        if (draw) {
          cairo_new_path(cr);
          line(p, {p.x + ox * r.pt(3.0), p.y + oy * r.pt(3.0)});
          r.set_color(black);
          r.set_line(0.8, LineStyle::Solid);
          cairo_stroke(cr);
        }
        const TextExtent ext = r.measure(ts.labels[k], tick_font);
        // Far enough that the label's box clears the tick along (ox, oy).
        const double half = 0.5 * (std::abs(ox) * ext.width + std::abs(oy) * ext.height);
        const double d = r.pt(6.0) + half;
        reach = std::max(reach, d + half);
        const Point at{p.x + ox * d, p.y + oy * d};
        tight.unite(draw ? r.draw_text(ts.labels[k], tick_font, at, HAlign::Center, VAlign::Center, black)
                         : r.text_bbox(ts.labels[k], tick_font, at, HAlign::Center, VAlign::Center));
      }
      if (!label.empty()) {
        // Follows the edge's screen direction (negated because screen y points down), folded into
        // -90..90 so the text is never upside down; e.g. 120 becomes -60.
        double angle = vertical_label ? 90.0 : -std::atan2(e1.y - e0.y, e1.x - e0.x) * 180.0 / std::numbers::pi;
        if (angle > 90.0) angle -= 180.0;
        if (angle < -90.0) angle += 180.0;
        const FontSpec f{lo.fontsize, lo.bold, false};
        // Measured at the origin only to learn the rotated size.
        const Rect probe = r.text_bbox(label, f, {0, 0}, HAlign::Center, VAlign::Center, angle);
        const double half = 0.5 * (std::abs(ox) * probe.width() + std::abs(oy) * probe.height());
        const double d = reach + r.pt(lo.labelpad) + half;
        const Point at{mid.x + ox * d, mid.y + oy * d};
        tight.unite(draw ? r.draw_text(label, f, at, HAlign::Center, VAlign::Center, lo.color, angle)
                         : r.text_bbox(label, f, at, HAlign::Center, VAlign::Center, angle));
      }
    };
    // x along the front floor edge, y along the other front floor edge, z up
    // the vertical edge farthest left on screen.
    const double sy = yf > yb ? 1.0 : -1.0, sx = xf > xb ? 1.0 : -1.0;
    axis(
        xt, x0, x1, [&](double f) { return P.px(x0 + f * (x1 - x0), yf, zb); }, Vec3{0, sy, -0.3},
        x_.label, x_.label_options, false);
    axis(
        yt, y0, y1, [&](double f) { return P.px(xf, y0 + f * (y1 - y0), zb); }, Vec3{sx, 0, -0.3},
        y_.label, y_.label_options, false);
    // Picks the box corner whose bottom is leftmost on screen for the z axis; its labels point
    // outwards horizontally from the centre.
    double zx = x0, zy = y0, best = 1e300;
    for (double cx : {x0, x1}) {
      for (double cy : {y0, y1}) {
        const double px = P.px(cx, cy, z0).x;
        if (px < best) best = px, zx = cx, zy = cy;
      }
    }
    const Vec3 zc = P.norm(zx, zy, z0);
    axis(
        zt, z0, z1, [&](double f) { return P.px(zx, zy, z0 + f * (z1 - z0)); }, Vec3{zc.x, zc.y, 0},
        z_.label, z_.label_options, true);
  }

  // Surfaces: every quad of every surface, far to near, over the box
  // and its axes as seen from the front.
  if (draw) {
    struct Quad {
      double depth;
      std::array<Point, 4> p;
      Color fill;
      std::optional<Color> edge;
      double edge_width;
    };
    std::vector<Quad> quads;
    for (const Surface3D* s : surfaces()) {
      if (!s->visible) continue;
      const Field& f = s->field;
      for (std::size_t i = 0; i + 1 < f.x.size(); ++i) {
        for (std::size_t j = 0; j + 1 < f.y.size(); ++j) {
          const Vec3 c[4] = {P.norm(f.x[i], f.y[j], f.at(i, j)), P.norm(f.x[i + 1], f.y[j], f.at(i + 1, j)),
                             P.norm(f.x[i + 1], f.y[j + 1], f.at(i + 1, j + 1)),
                             P.norm(f.x[i], f.y[j + 1], f.at(i, j + 1))};
          bool ok = true;
          // A NaN height makes a non-finite normalised z, so that cell is left as a gap.
          for (const auto& v : c) ok &= std::isfinite(v.z);
          if (!ok) continue;
          Quad q;
          q.depth = 0.25 * (P.depth(c[0]) + P.depth(c[1]) + P.depth(c[2]) + P.depth(c[3]));
          for (int k = 0; k < 4; ++k) q.p[k] = P.px(c[k]);
          q.fill = s->cell_color(i, j).with_alpha(s->alpha);
          if (s->edgecolor) q.edge = s->edgecolor->with_alpha(s->alpha);
          q.edge_width = s->linewidth;
          quads.push_back(q);
        }
      }
    }
    // Painter's order: ascending depth draws far quads first. The stable sort keeps surface and
    // cell order for ties, and the quads cover the axes drawn before them.
    std::stable_sort(quads.begin(), quads.end(), [](const Quad& a, const Quad& b) { return a.depth < b.depth; });
    cairo_save(cr);
    for (const Quad& q : quads) {
      cairo_new_path(cr);
      for (int k = 0; k < 4; ++k) k == 0 ? cairo_move_to(cr, q.p[k].x, q.p[k].y) : cairo_line_to(cr, q.p[k].x, q.p[k].y);
      cairo_close_path(cr);
      // Fills without antialiasing, so adjacent quads leave no hairline seams; antialiasing comes
      // back for the edge stroke, and cairo_restore resets it after the loop.
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
      r.set_color(q.fill);
      if (q.edge) {
        cairo_fill_preserve(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
        r.set_color(*q.edge);
        r.set_line(q.edge_width, LineStyle::Solid);
        cairo_stroke(cr);
      } else {
        cairo_fill(cr);
      }
    }
    cairo_restore(cr);
  }

  if (!title_.empty()) {
    const FontSpec f{title_options_.fontsize, title_options_.bold, false};
    // Sits above whichever is higher: the panel top or the top of everything measured so far.
    const Point at{0.5 * (box.x0 + box.x1), std::min(box.y0, tight.y0) - r.pt(title_options_.pad)};
    tight.unite(draw ? r.draw_text(title_, f, at, HAlign::Center, VAlign::Bottom, title_options_.color)
                     : r.text_bbox(title_, f, at, HAlign::Center, VAlign::Bottom));
  }
  if (legend_ && !legend_->entries().empty()) {
    const DataTransform t = transform(box);
    // Placed in measure passes too, so the returned box includes the legend.
    const Rect where = legend_->place(r, t, {});
    if (draw) legend_->draw(r, where);
    tight.unite(where);
  }
  return tight;
}

}  // namespace tessaron::figure
