// Figure: the page that holds panels (Axes), colour bars and a title, and
// renders them to PNG (file or memory), SVG or PDF.
//
// A figure has a size in inches and a resolution in dots per inch. Panels
// sit in one grid of rows and columns (with optional width and height
// ratios); by default the grid is laid out tightly: margins and gaps are
// sized from what each panel actually draws (tick labels, axis labels,
// titles, legends outside the panel, colour bars), so that nothing is
// clipped or overlaps, within an optional rectangle of the figure. Layout
// is computed during each render and never stored, so a figure can be
// rendered from several threads at once. Figures are always held by
// std::shared_ptr (Figure::create), and every panel can reach its figure.
//
// Typical use:
//   auto fig = Figure::create({.width = 8, .height = 6});
//   Axes& ax = fig->add_subplot();
//   ax.plot(x, y, {.color = "blue", .label = "Mean"});
//   ax.legend({.loc = "lower right"});
//   fig->save_png("out.png");            // or fig->to_png(), fig->save_svg(...)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figure/axes.hpp"
#include "figure/axes3d.hpp"

typedef struct _cairo cairo_t;

namespace tessaron::figure {

struct FigureOptions {
  double width = 6.4;    ///< inches
  double height = 4.8;   ///< inches
  double dpi = 100.0;
  Color facecolor{1, 1, 1};
};

/// A size to draw a figure at instead of its own (inches): the layout is
/// computed for it, so text keeps its point size and panels take the room.
struct RenderSize {
  double width = 0;   ///< inches
  double height = 0;  ///< inches
};

struct SubplotsOptions {
  std::vector<double> width_ratios{};   ///< one per column; equal when empty
  std::vector<double> height_ratios{};  ///< one per row; equal when empty
};

struct TightLayoutOptions {
  std::array<double, 4> rect{0, 0, 1, 1};  ///< left, bottom, right, top in figure fractions
  double pad = 1.08;                        ///< around the edge, in font sizes (10 pt)
  std::optional<double> w_pad{};              ///< between columns, in font sizes (pad when absent)
  std::optional<double> h_pad{};              ///< between rows
};

struct ColorbarOptions {
  std::string label{};
  double fontsize = 10.0;
};

/// A colour bar beside a panel, showing the colours of a filled contour
/// set (discrete bands) or of a colour map between two values.
class Colorbar {
 public:
  [[nodiscard]] const Axes& parent() const { return *parent_; }
  [[nodiscard]] const std::string& label() const { return options_.label; }
  [[nodiscard]] const std::vector<double>& boundaries() const { return boundaries_; }
  [[nodiscard]] const std::vector<Color>& colors() const { return colors_; }
  [[nodiscard]] const std::string& cmap() const { return cmap_; }

  /// Measures (and when `draw`, draws) the bar in `bar`; returns its full box.
  Rect render(const Renderer& r, const Rect& bar, bool draw) const;

 private:
  friend class Figure;
  const Axes* parent_ = nullptr;
  std::vector<double> boundaries_{};  // band edges (filled) or the value range (continuous)
  std::vector<Color> colors_{};       // one per band; empty for a continuous map
  std::string cmap_{};
  double alpha_ = 1.0;
  ColorbarOptions options_;
};

/// Pixel boxes of a render: one per panel (empty for hidden ones) and one per colour bar.
struct FigureLayout {
  double width_px = 0, height_px = 0;
  std::vector<Rect> axes_boxes{};
  std::vector<Rect> axes_extents{};     ///< everything each panel draws
  std::vector<Rect> colorbar_boxes{};
  std::vector<Rect> colorbar_extents{};
  Rect suptitle_box;
};

class Figure : public std::enable_shared_from_this<Figure> {
 public:
  [[nodiscard]] static std::shared_ptr<Figure> create(const FigureOptions& o = {});

  /// A panel in cell `index` (1-based, row by row) of an nrows × ncols grid.
  Axes& add_subplot(int nrows = 1, int ncols = 1, int index = 1);
  /// A 3-D panel in cell `index` of an nrows × ncols grid.
  Axes3D& add_subplot_3d(int nrows = 1, int ncols = 1, int index = 1);
  /// A panel at an explicit place in a grid (0-based row and column, spans).
  Axes& add_subplot(const SubplotSpec& place);
  /// All panels of an nrows × ncols grid, row by row.
  std::vector<Axes*> subplots(int nrows, int ncols, const SubplotsOptions& o = {});

  /// A colour bar for filled or line contours beside `ax`.
  Colorbar& colorbar(const ContourSet& mappable, const Axes& ax, const ColorbarOptions& o = {});
  /// Lays the grid out tightly within `rect` (the default layout is tight within the whole figure).
  void tight_layout(const TightLayoutOptions& o = {});
  /// Turns tight layout off: fixed margins as fractions of the figure.
  void set_fixed_layout() { tight_ = false; }
  void suptitle(std::string text, const TitleOptions& o = {.fontsize = 12.0});

  [[nodiscard]] const std::vector<std::unique_ptr<Axes>>& axes() const { return axes_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Colorbar>>& colorbars() const { return colorbars_; }
  [[nodiscard]] double width() const { return options_.width; }
  [[nodiscard]] double height() const { return options_.height; }
  [[nodiscard]] double dpi() const { return options_.dpi; }
  [[nodiscard]] const TightLayoutOptions& layout_options() const { return layout_; }
  [[nodiscard]] const std::string& suptitle_text() const { return suptitle_; }

  /// Boxes of every panel at `dpi` (the figure's own when absent).
  [[nodiscard]] FigureLayout compute_layout(std::optional<double> dpi = std::nullopt) const;
  /// Draws the figure on a Cairo context whose unit is one pixel at `dpi`,
  /// at `size` (the figure's own when absent).
  void render(cairo_t* cr, double dpi, std::optional<RenderSize> size = std::nullopt) const;

  /// PNG file at `dpi` (the figure's own when absent); throws std::runtime_error on failure.
  void save_png(const std::string& path, std::optional<double> dpi = std::nullopt) const;
  /// PNG bytes in memory.
  [[nodiscard]] std::vector<unsigned char> to_png(std::optional<double> dpi = std::nullopt) const;
  /// PNG bytes at `dpi` of the figure laid out at `size` (positive inches).
  /// Does not change the figure, so it may run beside other renders of it.
  [[nodiscard]] std::vector<unsigned char> to_png(double dpi, RenderSize size) const;
  /// SVG file (sizes in points); throws std::runtime_error on failure.
  void save_svg(const std::string& path) const;
  [[nodiscard]] std::string to_svg() const;
  /// A one-page PDF of the figure's size (vector paths, fonts embedded);
  /// throws std::runtime_error on failure.
  [[nodiscard]] std::vector<unsigned char> to_pdf() const;
  void save_pdf(const std::string& path) const;
  /// PNG, SVG or PDF by the file's extension (.png, .svg, .pdf).
  void save(const std::string& path) const;

 private:
  explicit Figure(const FigureOptions& o);
  FigureLayout layout_with(const Renderer& r, RenderSize size) const;
  [[nodiscard]] RenderSize own_size() const { return {options_.width, options_.height}; }

  FigureOptions options_;
  std::vector<std::unique_ptr<Axes>> axes_{};
  std::vector<std::unique_ptr<Colorbar>> colorbars_{};
  TightLayoutOptions layout_;
  bool tight_ = true;
  std::string suptitle_{};
  TitleOptions suptitle_options_;
};

}  // namespace tessaron::figure
