// A 3-D panel: surfaces over a grid inside a box with three back panes,
// grid lines, ticks and axis labels, seen from a given elevation and
// azimuth.
//
// The projection is orthographic, or perspective with a focal length when
// asked for. Quads of all surfaces are sorted back to front together
// (painter's algorithm), so a surface and a plane that cut through each
// other are drawn in the right order cell by cell. Mesh quads are filled
// without anti-aliasing so that no seams show between neighbours of a
// translucent surface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "figure/axes.hpp"

namespace tessaron::figure {

struct SurfaceOptions {
  std::optional<std::string> cmap{};  ///< colour each quad by its mean height
  std::optional<Color> color{};       ///< or one colour (used when no map is given)
  double alpha = 1.0;
  std::optional<Color> edgecolor{};   ///< no edge lines when absent
  double linewidth = 0.5;
  std::string label{};
};

/// A surface z(x, y) over a grid; drawn by its Axes3D.
class Surface3D : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "surface"; }
  void draw(const Renderer& /*r*/, const DataTransform& /*t*/) const override {}
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  /// Fill colour of cell (i, j), alpha not applied.
  [[nodiscard]] Color cell_color(std::size_t i, std::size_t j) const;

  Field field{};
  std::optional<std::string> cmap{};
  Color color{0.121569, 0.466667, 0.705882};
  std::optional<Color> edgecolor{};
  double linewidth = 0.5;
  double vmin = 0.0, vmax = 1.0;  ///< colour-map range (the surface's own)
};

class Axes3D : public Axes {
 public:
  using Axes::Axes;

  [[nodiscard]] bool is_3d() const override { return true; }

  Surface3D& plot_surface(Field field, const SurfaceOptions& o = {});
  void set_zlabel(std::string label, const LabelOptions& o = {});
  void set_zlim(double lo, double hi);
  /// Elevation and azimuth of the view, degrees (30 and -60 by default).
  void view_init(double elev, double azim);
  /// 0 for an orthographic view; otherwise the focal length of a perspective one.
  void set_focal_length(double f) { focal_length_ = f; }

  [[nodiscard]] std::vector<const Surface3D*> surfaces() const { return artists_of<Surface3D>(); }
  [[nodiscard]] const std::string& zlabel() const { return z_.label; }
  [[nodiscard]] std::pair<double, double> get_zlim() const;
  [[nodiscard]] double elev() const { return elev_; }
  [[nodiscard]] double azim() const { return azim_; }

  Rect render(const Renderer& r, const Rect& box, bool draw) const override;

 private:
  AxisState z_;
  double elev_ = 30.0, azim_ = -60.0;
  double focal_length_ = 0.0;
};

}  // namespace tessaron::figure
