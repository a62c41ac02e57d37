// Contours of a scalar field sampled on a rectangular grid.
//
// Lines at a level come from marching squares (saddle cells decided by the
// cell's mean value) and are joined into polylines, so that dash patterns
// run on continuously. Filled bands between two levels split every cell
// into four triangles around its centre (the same centre rule), on which the
// field is linear, and clip them exactly; all pieces of a band are filled as
// one path, so no hairline seams appear inside a band. Values outside the
// first and last level are left unfilled, and cells with a missing corner
// are skipped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "figure/artists.hpp"
#include "figure/color.hpp"

namespace tessaron::figure {

/// A field on the grid x × y: z[i * y.size() + j] is the value at (x[i], y[j]).
struct Field {
  std::vector<double> x, y, z{};
  [[nodiscard]] double at(std::size_t i, std::size_t j) const { return z[i * y.size() + j]; }
  /// Throws std::invalid_argument when z does not hold x.size() × y.size() values.
  void validate() const;
};

using Polyline = std::vector<Point>;  ///< in data coordinates

/// The lines where the field equals `level`.
[[nodiscard]] std::vector<Polyline> contour_lines(const Field& f, double level);
/// Polygons covering the part of the grid where lo ≤ value ≤ hi.
[[nodiscard]] std::vector<Polyline> band_polygons(const Field& f, double lo, double hi);

/// Filled contours ("contourf") or contour lines ("contour").
class ContourSet : public Artist {
 public:
  struct Band {
    double lo, hi;
    Color color;
    std::vector<Polyline> polygons;
  };
  struct LevelLines {
    double level;
    Color color;
    std::vector<Polyline> lines;
  };

  [[nodiscard]] std::string_view kind() const override { return filled ? "contourf" : "contour"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;

  /// Computes the geometry; called once the fields below are set.
  void build();

  bool filled = true;
  Field field{};
  std::vector<double> levels{};      ///< ascending
  std::string cmap = "viridis";
  std::optional<Color> color{};      ///< one colour for all lines/bands instead of the map
  double linewidth = 1.5;          ///< line contours, points
  LineStyle linestyle = LineStyle::Solid;

  std::vector<Band> bands{};         ///< filled: one per pair of adjacent levels
  std::vector<LevelLines> lines{};   ///< lines: one per level
};

}  // namespace tessaron::figure
