// The things drawn inside a panel: lines, markers, filled bands, spans,
// bars, arrows, texts and tables.
//
// Artists are plain records with public fields so that code and tests can
// inspect exactly what a figure holds (which lines, which colours, which
// labels); they carry their data in data coordinates and are turned into
// pixels only while rendering, through a DataTransform supplied by their
// panel. Every artist has a stacking order (zorder), an opacity and an
// optional legend label; labels starting with '_' never reach a legend.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figure/color.hpp"
#include "figure/render.hpp"
#include "figure/ticker.hpp"

namespace tessaron::figure {

/// How an artist's coordinates are read: data units, fractions of the panel
/// (0..1), or mixed (x in panel fractions and y in data, as for a horizontal
/// line across the panel, and the reverse).
enum class Coords { Data, Axes, XAxesYData, XDataYAxes };

/// Data-to-pixel mapping of one 2-D panel.
struct DataTransform {
  Rect box;  ///< the panel rectangle in pixels
  Scale xscale = Scale::Linear, yscale = Scale::Linear;
  double x0 = 0, x1 = 1, y0 = 0, y1 = 1;  ///< view limits

  [[nodiscard]] double px_x(double x) const;
  [[nodiscard]] double px_y(double y) const;
  [[nodiscard]] Point data_to_px(double x, double y) const { return {px_x(x), px_y(y)}; }
  [[nodiscard]] Point axes_to_px(double fx, double fy) const {
    return {box.x0 + fx * box.width(), box.y1 - fy * box.height()};
  }
  [[nodiscard]] Point to_px(Coords c, double x, double y) const;
  /// False for values a log axis cannot show (and NaN).
  [[nodiscard]] bool valid_x(double x) const;
  [[nodiscard]] bool valid_y(double y) const;
};

/// Data extent collected for autoscaling.
struct Bounds {
  double xmin = 1e308, xmax = -1e308, ymin = 1e308, ymax = -1e308;
  void add_x(double x, Scale s);
  void add_y(double y, Scale s);
  [[nodiscard]] bool has_x() const { return xmin <= xmax; }
  [[nodiscard]] bool has_y() const { return ymin <= ymax; }
};

/// A legend row: a label and the little picture drawn beside it.
struct LegendEntry {
  enum class Kind { Line, Patch, Marker };
  std::string label{};
  Kind kind = Kind::Line;
  Color color{};                          ///< line colour or patch/marker face
  std::optional<Color> edgecolor{};       ///< patch or marker edge
  double alpha = 1.0;
  LineStyle linestyle = LineStyle::Solid;
  double linewidth = 1.5;               ///< points
  std::string marker{};                   ///< marker drawn on a line handle ("" none)
  double marker_size = 6.0;             ///< points (diameter)

  /// A line handle, e.g. for an entry that stands for contour lines.
  [[nodiscard]] static LegendEntry line(std::string label, Color color, std::string_view linestyle = "-",
                                        double linewidth = 1.5, double alpha = 1.0);
  /// A colour patch.
  [[nodiscard]] static LegendEntry patch(std::string label, Color face, std::optional<Color> edge = std::nullopt,
                                         double alpha = 1.0);
};

class Artist {
 public:
  virtual ~Artist() = default;
  /// "line", "scatter", "fill_between", "span", "bars", "arrow", "text",
  /// "table", "contourf", "contour", "surface".
  [[nodiscard]] virtual std::string_view kind() const = 0;
  virtual void draw(const Renderer& r, const DataTransform& t) const = 0;
  virtual void extend_bounds(Bounds& /*b*/, Scale /*xs*/, Scale /*ys*/) const {}
  /// How much the artist would be hidden by a box at `rect` (pixels); the
  /// "best" legend placement minimises the sum over artists.
  [[nodiscard]] virtual double overlap(const DataTransform& /*t*/, const Rect& /*rect*/) const { return 0.0; }
  [[nodiscard]] virtual std::optional<LegendEntry> legend_entry() const { return std::nullopt; }
  /// Extra extent outside the panel (pixels) that layout must make room for.
  [[nodiscard]] virtual Rect outside_bbox(const Renderer& /*r*/, const DataTransform& /*t*/) const { return {}; }

  [[nodiscard]] bool has_legend_label() const { return !label.empty() && label[0] != '_'; }

  std::string label{};
  double zorder = 1.0;
  double alpha = 1.0;
  bool visible = true;
  bool clip = true;               ///< clipped to the panel
  std::vector<double> sticky_x{};   ///< autoscale margins never cross these
  std::vector<double> sticky_y{};
};

/// A polyline with optional markers at its vertices.
class Line2D : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "line"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] double overlap(const DataTransform& t, const Rect& rect) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;

  std::vector<double> x, y{};
  Color color{};
  double linewidth = 1.5;  ///< points
  LineStyle linestyle = LineStyle::Solid;
  std::string marker{};      ///< "", "o", "s", "^", "v", "D", "x", "+", "."
  double markersize = 6.0; ///< points
  Coords coords = Coords::Data;
};

/// Markers at points; sizes are areas in points squared.
class Scatter : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "scatter"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] double overlap(const DataTransform& t, const Rect& rect) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;

  std::vector<double> x, y{};
  std::vector<Color> colors{};  ///< one colour, or one per point
  std::vector<double> sizes{};  ///< one area (pt²), or one per point
  std::string marker = "o";
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;
};

/// The region between two curves over the same x values.
class FillBetween : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "fill_between"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] double overlap(const DataTransform& t, const Rect& rect) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;

  std::vector<double> x, y1, y2{};
  Color facecolor{};
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;
};

/// A band across the whole panel: vertical (between two x values) or horizontal.
class Span : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "span"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;

  bool vertical = true;
  double lo = 0.0, hi = 0.0;
  Color facecolor{};
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;
};

/// Rectangles standing on a baseline: bar charts and histograms.
class Bars : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "bars"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  void extend_bounds(Bounds& b, Scale xs, Scale ys) const override;
  [[nodiscard]] double overlap(const DataTransform& t, const Rect& rect) const override;
  [[nodiscard]] std::optional<LegendEntry> legend_entry() const override;
  [[nodiscard]] std::size_t size() const { return x.size(); }

  std::vector<double> x{};       ///< centres
  std::vector<double> width{};   ///< one per bar
  std::vector<double> bottom{};  ///< one per bar
  std::vector<double> height{};  ///< one per bar
  std::vector<Color> facecolors{};  ///< one per bar
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;
};

/// A filled arrow from tail to head (data coordinates), shortened at both
/// ends by `shrink` of its length; widths in points.
class Arrow : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "arrow"; }
  void draw(const Renderer& r, const DataTransform& t) const override;

  double x_tail = 0, y_tail = 0, x_head = 0, y_head = 0;
  Color facecolor{0, 0, 0};
  std::optional<Color> edgecolor{};
  double shaft_width = 2.0;
  double head_width = 8.0;
  double head_length = 12.0;
  double shrink = 0.05;
};

/// The frame drawn behind a text.
struct TextBox {
  Color facecolor{1, 1, 1};
  Color edgecolor{0, 0, 0};
  bool rounded = true;
  double pad = 0.3;        ///< in units of the font size
  double linewidth = 1.0;  ///< points
  double alpha = 1.0;
};

class Text : public Artist {
 public:
  [[nodiscard]] std::string_view kind() const override { return "text"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  [[nodiscard]] Rect outside_bbox(const Renderer& r, const DataTransform& t) const override;
  [[nodiscard]] Rect bbox(const Renderer& r, const DataTransform& t) const;

  double x = 0, y = 0;
  Coords coords = Coords::Data;
  std::string text{};
  FontSpec font;
  Color color{0, 0, 0};
  HAlign ha = HAlign::Left;
  VAlign va = VAlign::Baseline;
  double rotation = 0.0;
  std::optional<TextBox> box{};
};

/// A grid of text cells placed in a rectangle given in panel fractions.
class Table : public Artist {
 public:
  struct Cell {
    std::string text;
    Color facecolor{1, 1, 1};
    bool bold = false;
  };
  [[nodiscard]] std::string_view kind() const override { return "table"; }
  void draw(const Renderer& r, const DataTransform& t) const override;
  [[nodiscard]] Rect outside_bbox(const Renderer& r, const DataTransform& t) const override;

  /// Row 0 is the heading row when there are column labels.
  [[nodiscard]] const Cell& cell(std::size_t row, std::size_t col) const { return cells.at(row).at(col); }
  [[nodiscard]] std::size_t rows() const { return cells.size(); }
  [[nodiscard]] std::size_t cols() const { return cells.empty() ? 0 : cells.front().size(); }

  std::vector<std::vector<Cell>> cells{};
  std::array<double, 4> bbox{0, 0, 1, 1};  ///< x0, y0, width, height in panel fractions
  double fontsize = 10.0;
  HAlign cell_align = HAlign::Center;
  Color edgecolor{0, 0, 0};
  double linewidth = 1.0;
};

/// Draws one marker centred at `c`; `size` is the marker's diameter in pixels.
void draw_marker(const Renderer& r, std::string_view marker, Point c, double size, const Color& face,
                 const std::optional<Color>& edge, double edge_width_px);

}  // namespace tessaron::figure
