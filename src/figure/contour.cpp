/*
 * Turns a gridded field into contour geometry and draws it with cairo. contour_lines runs marching
 * squares per cell, records each segment as a pair of grid-edge keys, then chains segments that
 * share a key into polylines. band_polygons cuts each cell into pieces whose z lies between two
 * levels. ContourSet::build validates the field and levels, picks a colour per level or band and
 * stores lines or bands. draw, legend_entry and extend_bounds only read what build stored.
 */
#include "figure/contour.hpp"

#include <cairo.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

namespace tessaron::figure {

void Field::validate() const {
  // Needs at least two coordinates per axis, so every grid has at least one cell.
  if (x.size() < 2 || y.size() < 2) throw std::invalid_argument("a contour grid needs at least 2 × 2 points");
  if (z.size() != x.size() * y.size()) {
    throw std::invalid_argument(fmt::format("field of {} values does not match a {} × {} grid", z.size(), x.size(),
                                            y.size()));
  }
}

namespace {

// An edge of the grid: (i, j, 0) joins (i, j)-(i+1, j); (i, j, 1) joins (i, j)-(i, j+1).
using EdgeKey = std::tuple<std::size_t, std::size_t, int>;

struct Vertex {
  double x, y, z;
};

}  // namespace

std::vector<Polyline> contour_lines(const Field& f, double level) {
  f.validate();
  const std::size_t nx = f.x.size(), ny = f.y.size();
  // Linear interpolation along an edge. With za = 1, zb = 3 and level 2, t = 0.5, the edge
  // midpoint.
  auto crossing = [&](const EdgeKey& e) {
    const auto [i, j, d] = e;
    const std::size_t i2 = d == 0 ? i + 1 : i, j2 = d == 0 ? j : j + 1;
    const double za = f.at(i, j), zb = f.at(i2, j2);
    // Equal ends can only reach here when both equal the level; the midpoint avoids dividing by
    // zero.
    const double t = za == zb ? 0.5 : (level - za) / (zb - za);
    return Point{f.x[i] + t * (f.x[i2] - f.x[i]), f.y[j] + t * (f.y[j2] - f.y[j])};
  };
  std::vector<std::pair<EdgeKey, EdgeKey>> segs;
  for (std::size_t i = 0; i + 1 < nx; ++i) {
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      const double z0 = f.at(i, j), z1 = f.at(i + 1, j), z2 = f.at(i + 1, j + 1), z3 = f.at(i, j + 1);
      // Cells with a NaN corner get no segments, so lines stop at their edges and become open
      // ends.
      if (std::isnan(z0) || std::isnan(z1) || std::isnan(z2) || std::isnan(z3)) continue;
      // Bit k is set when corner k is at or above the level. Corners run 0 (i,j), 1 (i+1,j), 2
      // (i+1,j+1), 3 (i,j+1).
      const int code = (z0 >= level) | (z1 >= level) << 1 | (z2 >= level) << 2 | (z3 >= level) << 3;
      if (code == 0 || code == 15) continue;
      // Keys name grid edges, not cells, so this cell's right key equals the next cell's left key;
      // that shared key is what lets segments be chained later.
      const EdgeKey bottom{i, j, 0}, right{i + 1, j, 1}, top{i, j + 1, 0}, left{i, j, 1};
      // Decides the two saddle cases by the mean of the four corners.
      const bool centre_high = 0.25 * (z0 + z1 + z2 + z3) >= level;
      switch (code) {
        case 1: case 14: segs.emplace_back(left, bottom); break;
        case 2: case 13: segs.emplace_back(bottom, right); break;
        case 3: case 12: segs.emplace_back(left, right); break;
        case 4: case 11: segs.emplace_back(right, top); break;
        case 6: case 9: segs.emplace_back(bottom, top); break;
        case 7: case 8: segs.emplace_back(left, top); break;
        case 5:  // corners 0 and 2 high
          // A high centre joins corners 0 and 2, so the segments cut off the low corners 3
          // (left-top) and 1 (bottom-right).
          if (centre_high) {
            segs.emplace_back(left, top), segs.emplace_back(bottom, right);
          } else {
            segs.emplace_back(left, bottom), segs.emplace_back(right, top);
          }
          break;
        case 10:  // corners 1 and 3 high
          if (centre_high) {
            segs.emplace_back(left, bottom), segs.emplace_back(right, top);
          } else {
            segs.emplace_back(left, top), segs.emplace_back(bottom, right);
          }
          break;
        default: break;
      }
    }
  }
  // Join segments that share an edge crossing into polylines.
  std::map<EdgeKey, std::vector<std::size_t>> by_edge;
  // Each cell puts at most one segment on any of its edges, and an edge borders at most two cells,
  // so every key lists one or two segments.
  for (std::size_t s = 0; s < segs.size(); ++s) {
    by_edge[segs[s].first].push_back(s);
    by_edge[segs[s].second].push_back(s);
  }
  std::vector<bool> used(segs.size(), false);
  std::vector<Polyline> out;
  // Follows the chain from `start`: each step crosses the current segment to its other key, then
  // moves on to an unused segment at that key.
  auto walk = [&](std::size_t s, const EdgeKey& start) {
    Polyline line{crossing(start)};
    EdgeKey at = start;
    while (true) {
      used[s] = true;
      const EdgeKey next = segs[s].first == at ? segs[s].second : segs[s].first;
      line.push_back(crossing(next));
      at = next;
      std::size_t found = segs.size();
      for (std::size_t cand : by_edge[at]) {
        if (!used[cand]) found = cand;
      }
      // Stops at an open end, or back at the start of a loop. In a loop the first point is pushed
      // again, so the polyline closes itself.
      if (found == segs.size()) break;
      s = found;
    }
    out.push_back(std::move(line));
  };
  // Open lines start at an end that only one segment touches, then the loops.
  for (const auto& [edge, list] : by_edge) {
    // A key with one segment is a line end at the grid border or next to a NaN cell. It is skipped
    // when the walk from the other end already used it.
    if (list.size() == 1 && !used[list[0]]) walk(list[0], edge);
  }
  // Only closed loops are left here; starting anywhere on a loop visits the whole loop.
  for (std::size_t s = 0; s < segs.size(); ++s) {
    if (!used[s]) walk(s, segs[s].first);
  }
  return out;
}

namespace {

// Keeps the part of a convex polygon where sign * (z - level) >= 0.
std::vector<Vertex> clip(const std::vector<Vertex>& poly, double level, double sign) {
  std::vector<Vertex> out;
  const std::size_t n = poly.size();
  // One pass of polygon clipping against a single level: keeps the vertices on the kept side and
  // adds a vertex wherever an edge crosses the level.
  for (std::size_t k = 0; k < n; ++k) {
    const Vertex& a = poly[k];
    const Vertex& b = poly[(k + 1) % n];
    const double da = sign * (a.z - level), db = sign * (b.z - level);
    if (da >= 0) out.push_back(a);
    if ((da >= 0) != (db >= 0)) {
      // Example: da = 1 and db = -3 give t = 0.25, a quarter of the way from a to b. The new
      // vertex gets z = level, so a second clip sees it exactly on its boundary.
      const double t = da / (da - db);
      out.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), level});
    }
  }
  return out;
}

}  // namespace

std::vector<Polyline> band_polygons(const Field& f, double lo, double hi) {
  f.validate();
  std::vector<Polyline> out;
  const std::size_t nx = f.x.size(), ny = f.y.size();
  // Average cell area; it scales the zero-area threshold below to the grid's units. abs in the
  // test covers decreasing coordinates.
  const double cell_area = (f.x.back() - f.x.front()) * (f.y.back() - f.y.front()) / ((nx - 1.0) * (ny - 1.0));
  auto emit = [&](const std::vector<Vertex>& poly) {
    if (poly.size() < 3) return;
    // Pieces that only touch the band (along an edge or at a corner) have no area.
    double a = 0;
    // Shoelace sum, twice the signed area.
    for (std::size_t k = 0; k < poly.size(); ++k) {
      const Vertex& u = poly[k];
      const Vertex& w = poly[(k + 1) % poly.size()];
      a += u.x * w.y - w.x * u.y;
    }
    if (std::abs(a) <= 1e-12 * std::abs(cell_area)) return;
    Polyline p;
    p.reserve(poly.size());
    for (const auto& v : poly) p.push_back({v.x, v.y});
    out.push_back(std::move(p));
  };
  for (std::size_t i = 0; i + 1 < nx; ++i) {
    for (std::size_t j = 0; j + 1 < ny; ++j) {
      const Vertex c[4] = {{f.x[i], f.y[j], f.at(i, j)},
                           {f.x[i + 1], f.y[j], f.at(i + 1, j)},
                           {f.x[i + 1], f.y[j + 1], f.at(i + 1, j + 1)},
                           {f.x[i], f.y[j + 1], f.at(i, j + 1)}};
      double zmin = c[0].z, zmax = c[0].z;
      bool missing = false;
      for (const auto& v : c) {
        missing |= std::isnan(v.z);
        zmin = std::min(zmin, v.z), zmax = std::max(zmax, v.z);
      }
      // Cells with a NaN corner, or wholly below lo or above hi, contribute nothing.
      if (missing || zmax < lo || zmin > hi) continue;
      if (zmin >= lo && zmax <= hi) {
        emit({c[0], c[1], c[2], c[3]});  // the whole cell lies in the band
        continue;
      }
      // Splitting around the centre gives four triangles. z is linear on each triangle, so
      // clipping it at a level is exact for that interpolation.
      const Vertex centre{0.5 * (c[0].x + c[1].x), 0.5 * (c[1].y + c[2].y), 0.25 * (c[0].z + c[1].z + c[2].z + c[3].z)};
      for (int k = 0; k < 4; ++k) {
        std::vector<Vertex> tri{c[k], c[(k + 1) % 4], centre};
        // Keeps z ≥ lo first, then z ≤ hi. Example: corner z values 0, 0, 2, 2 with band [1, 3]
        // keep only the upper part of each triangle.
        emit(clip(clip(tri, lo, 1.0), hi, -1.0));
      }
    }
  }
  return out;
}

void ContourSet::build() {
  field.validate();
  if (levels.empty()) throw std::invalid_argument("contours need at least one level");
  for (std::size_t k = 1; k < levels.size(); ++k) {
    // Written as !(a > b) so that NaN levels are rejected along with equal or falling ones.
    if (!(levels[k] > levels[k - 1])) throw std::invalid_argument("contour levels must increase");
  }
  const Colormap map = Colormap::named(cmap);
  const double vmin = levels.front(), vmax = levels.back();
  // Maps the first level to 0 and the last to 1; with a single level the range is empty and 0.5 is
  // used.
  auto norm = [&](double v) { return vmax > vmin ? (v - vmin) / (vmax - vmin) : 0.5; };
  bands.clear();
  lines.clear();
  if (filled) {
    // A single level passes the checks above but gives no band, so filled mode rejects it here.
    if (levels.size() < 2) throw std::invalid_argument("filled contours need at least two levels");
    for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
      // Each band takes its colour from its midpoint. For levels {0, 1, 2}, the midpoints 0.5 and
      // 1.5 map to 0.25 and 0.75. A set `color` overrides the map for all bands.
      const double mid = 0.5 * (levels[k] + levels[k + 1]);
      bands.push_back({levels[k], levels[k + 1], color.value_or(map(norm(mid))),
                       band_polygons(field, levels[k], levels[k + 1])});
    }
  } else {
    for (double level : levels) {
      lines.push_back({level, color.value_or(map(norm(level))), contour_lines(field, level)});
    }
  }
  // Records the grid's x and y ends after every build.
  sticky_x = {field.x.front(), field.x.back()};
  sticky_y = {field.y.front(), field.y.back()};
}

void ContourSet::draw(const Renderer& r, const DataTransform& t) const {
  cairo_t* cr = r.cr();
  if (filled) {
    for (const Band& b : bands) {
      // All pieces of a band go into one path and one fill, so pieces that share an edge are
      // painted once even when alpha is below 1.
      cairo_new_path(cr);
      for (const Polyline& p : b.polygons) {
        for (std::size_t k = 0; k < p.size(); ++k) {
          const Point q = t.data_to_px(p[k].x, p[k].y);
          k == 0 ? cairo_move_to(cr, q.x, q.y) : cairo_line_to(cr, q.x, q.y);
        }
        cairo_close_path(cr);
      }
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      r.set_color(b.color.with_alpha(alpha));
      cairo_fill(cr);
    }
    return;
  }
  for (const LevelLines& l : lines) {
    // One path per level is stroked once. Loops need no close_path because their first point
    // repeats at the end.
    cairo_new_path(cr);
    for (const Polyline& p : l.lines) {
      for (std::size_t k = 0; k < p.size(); ++k) {
        const Point q = t.data_to_px(p[k].x, p[k].y);
        k == 0 ? cairo_move_to(cr, q.x, q.y) : cairo_line_to(cr, q.x, q.y);
      }
    }
    r.set_color(l.color.with_alpha(alpha));
    r.set_line(linewidth, linestyle);
    cairo_stroke(cr);
  }
}

void ContourSet::extend_bounds(Bounds& b, Scale xs, Scale ys) const {
  // An empty grid adds nothing to the bounds.
  if (field.x.empty() || field.y.empty()) return;
  b.add_x(field.x.front(), xs), b.add_x(field.x.back(), xs);
  b.add_y(field.y.front(), ys), b.add_y(field.y.back(), ys);
}

std::optional<LegendEntry> ContourSet::legend_entry() const {
  if (filled) {
    // Uses the first band's or first level's colour; before build, or with no levels, the default
    // Color is used.
    return LegendEntry::patch(label, bands.empty() ? Color{} : bands.front().color, std::nullopt, alpha);
  }
  LegendEntry e = LegendEntry::line(label, lines.empty() ? Color{} : lines.front().color, "-", linewidth, alpha);
  e.linestyle = linestyle;
  return e;
}

}  // namespace tessaron::figure
