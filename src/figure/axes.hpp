// Axes: one panel of a figure, with its coordinate system, its artists and
// its decorations (ticks, tick labels, axis labels, title, grid, legend).
//
// Plotting calls add artists and return them, so callers can adjust them and
// tests can inspect them (lines(), bars(), legend(), title() ...). Limits
// follow the data with 5 % margins unless fixed; margins never cross a
// "sticky" value such as the baseline of bars or the edge of a contour grid.
// Layout is not stored: a panel is measured and drawn for a given pixel box
// at render time, so one figure can be rendered at several resolutions, and
// on several threads, without changing it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "figure/artists.hpp"
#include "figure/contour.hpp"
#include "figure/legend.hpp"

namespace tessaron::figure {

class Figure;

struct LineOptions {
  std::optional<Color> color{};   ///< next colour of the cycle when absent
  double linewidth = 1.5;       ///< points
  std::string linestyle = "-";  ///< "-", "--", ":", "-." or "none"
  double alpha = 1.0;
  double zorder = 2.0;
  std::string label{};
  std::string marker{};           ///< "" for none, "o", "s", "^", "v", "D", "x", "+", "."
  double markersize = 6.0;      ///< points
};

struct ScatterOptions {
  std::optional<Color> color{};   ///< one colour for all points
  std::vector<Color> colors{};    ///< or one per point
  double s = 36.0;              ///< marker area in points²
  std::vector<double> sizes{};    ///< or one per point
  double alpha = 1.0;
  std::string marker = "o";
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;       ///< marker edge, points
  std::string label{};
  double zorder = 1.0;
};

struct FillOptions {
  std::optional<Color> color{};
  double alpha = 1.0;
  std::string label{};
  double zorder = 1.0;
  std::optional<Color> edgecolor{};
  double linewidth = 0.0;       ///< edge, points
};

struct BarOptions {
  double width = 0.8;           ///< in data units
  std::optional<Color> color{};
  std::vector<Color> colors{};    ///< one per bar (overrides color)
  std::optional<Color> edgecolor{};
  double linewidth = 1.0;       ///< edge, points (only with an edge colour)
  double alpha = 1.0;
  std::string label{};
  double zorder = 1.0;
  std::vector<double> bottom{};   ///< one per bar, or one for all; 0 when empty
};

struct HistOptions {
  int bins = 10;
  std::optional<std::pair<double, double>> range{};  ///< data range when absent
  bool density = false;         ///< scale so that the bars' area is 1
  std::optional<Color> color{};
  std::optional<Color> edgecolor{};
  double linewidth = 1.0;
  double alpha = 1.0;
  std::string label{};
};

struct HistResult {
  std::vector<double> counts{};   ///< per bin (densities when asked for)
  std::vector<double> edges{};    ///< bins + 1 edges
  Bars* bars = nullptr;
};

struct ArrowOptions {
  Color color{0, 0, 0};
  std::optional<Color> edgecolor{};
  double width = 2.0;           ///< shaft, points
  double headwidth = 8.0;       ///< points
  double headlength = 12.0;     ///< points
  double shrink = 0.05;         ///< fraction of the length removed at each end
  double zorder = 3.0;
};

struct TextOptions {
  Coords coords = Coords::Data;
  double fontsize = 10.0;
  Color color{0, 0, 0};
  bool bold = false;
  std::string ha = "left";
  std::string va = "baseline";
  double rotation = 0.0;        ///< degrees, counter-clockwise
  std::optional<TextBox> bbox{};
  double zorder = 3.0;
  bool clip = false;
};

struct TableOptions {
  std::vector<std::string> col_labels{};
  std::vector<std::vector<Color>> cell_colours{};  ///< per body cell; white when empty
  std::array<double, 4> bbox{0, 0, 1, 1};        ///< x0, y0, width, height in panel fractions
  double fontsize = 10.0;
  bool bold_header = true;
  std::string cell_loc = "center";
  Color edgecolor{0, 0, 0};
  Color header_colour{1, 1, 1};
};

struct TitleOptions {
  double fontsize = 12.0;
  bool bold = false;
  Color color{0, 0, 0};
  double pad = 6.0;             ///< points above the panel
};

struct LabelOptions {
  double fontsize = 10.0;
  bool bold = false;
  Color color{0, 0, 0};
  double labelpad = 4.0;        ///< points
};

struct GridOptions {
  bool visible = true;
  std::string which = "major";  ///< "major", "minor" or "both"
  std::string axis = "both";    ///< "x", "y" or "both"
  Color color{0.690196, 0.690196, 0.690196};  ///< #b0b0b0
  double linewidth = 0.8;
  std::string linestyle = "-";
  double alpha = 1.0;
};

struct ContourOptions {
  std::string cmap = "viridis";
  std::optional<Color> color{};   ///< one colour instead of the map
  double alpha = 1.0;
  double linewidth = 1.5;
  std::string linestyle = "-";
  std::optional<double> zorder{}; ///< 1 for filled, 2 for lines when absent
  std::string label{};
};

/// Where a panel sits in its figure's grid.
struct SubplotSpec {
  int nrows = 1, ncols = 1;
  int row = 0, col = 0, rowspan = 1, colspan = 1;
  std::vector<double> width_ratios{};
  std::vector<double> height_ratios{};
};

/// One axis (x or y) of a 2-D panel.
struct AxisState {
  Scale scale = Scale::Linear;
  std::optional<std::pair<double, double>> limits{};
  std::optional<std::vector<double>> fixed_ticks{};
  std::vector<std::string> fixed_labels{};
  double tick_rotation = 0.0;
  std::string label{};
  LabelOptions label_options;
  GridOptions major_grid{.visible = false};
  GridOptions minor_grid{.visible = false, .which = "minor"};
  bool minor_ticks = false;
};

class Axes {
 public:
  Axes(Figure* figure, SubplotSpec place);
  virtual ~Axes();
  Axes(const Axes&) = delete;
  Axes& operator=(const Axes&) = delete;

  [[nodiscard]] Figure& figure() const { return *figure_; }
  /// The owning figure as a shared pointer (figures are always created shared).
  [[nodiscard]] std::shared_ptr<Figure> figure_ptr() const;
  [[nodiscard]] const SubplotSpec& place() const { return place_; }
  [[nodiscard]] virtual bool is_3d() const { return false; }

  // ---- artists
  Line2D& plot(std::span<const double> x, std::span<const double> y, const LineOptions& o = {});
  Scatter& scatter(std::span<const double> x, std::span<const double> y, const ScatterOptions& o = {});
  FillBetween& fill_between(std::span<const double> x, std::span<const double> y1, std::span<const double> y2,
                            const FillOptions& o = {});
  /// A horizontal line across the panel at data height y.
  Line2D& axhline(double y, const LineOptions& o = {});
  /// A vertical line across the panel at data position x.
  Line2D& axvline(double x, const LineOptions& o = {});
  Span& axvspan(double x0, double x1, const FillOptions& o = {});
  Span& axhspan(double y0, double y1, const FillOptions& o = {});
  Bars& bar(std::span<const double> x, std::span<const double> heights, const BarOptions& o = {});
  /// Bars at 0, 1, ..., n-1 labelled by `labels` on the x axis.
  Bars& bar(const std::vector<std::string>& labels, std::span<const double> heights, const BarOptions& o = {});
  HistResult hist(std::span<const double> values, const HistOptions& o = {});
  Arrow& arrow(double x_tail, double y_tail, double x_head, double y_head, const ArrowOptions& o = {});
  Text& text(double x, double y, std::string text, const TextOptions& o = {});
  Table& table(const std::vector<std::vector<std::string>>& cell_text, const TableOptions& o = {});
  ContourSet& contourf(Field field, std::vector<double> levels, const ContourOptions& o = {});
  ContourSet& contour(Field field, std::vector<double> levels, const ContourOptions& o = {});
  /// Adds an artist built elsewhere.
  template <class A>
  A& add(std::unique_ptr<A> artist) {
    A& ref = *artist;
    artists_.push_back(std::move(artist));
    return ref;
  }

  /// A legend of the labelled artists added so far (in the order added).
  Legend& legend(const LegendOptions& o = {});
  /// A legend of explicit handles.
  Legend& legend(std::vector<LegendEntry> handles, const LegendOptions& o = {});

  // ---- decorations
  void set_title(std::string title, const TitleOptions& o = {});
  void set_xlabel(std::string label, const LabelOptions& o = {});
  void set_ylabel(std::string label, const LabelOptions& o = {});
  void set_xlim(double lo, double hi);
  void set_ylim(double lo, double hi);
  /// "linear" or "log".
  void set_xscale(std::string_view scale);
  void set_yscale(std::string_view scale);
  void grid(const GridOptions& o = {});
  void set_xticks(std::vector<double> ticks, std::vector<std::string> labels = {});
  void set_yticks(std::vector<double> ticks, std::vector<std::string> labels = {});
  /// Rotates x tick labels (degrees); rotated labels end under their tick.
  void set_xtick_rotation(double degrees) { x_.tick_rotation = degrees; }
  void minorticks_on() { x_.minor_ticks = y_.minor_ticks = true; }
  void set_axis_off() { axis_on_ = false; }
  void set_axis_on() { axis_on_ = true; }
  void set_visible(bool v) { visible_ = v; }
  void set_facecolor(Color c) { facecolor_ = c; }

  // ---- inspection
  [[nodiscard]] const std::vector<std::unique_ptr<Artist>>& artists() const { return artists_; }
  template <class A>
  [[nodiscard]] std::vector<const A*> artists_of() const {
    std::vector<const A*> out;
    for (const auto& a : artists_) {
      if (auto* p = dynamic_cast<const A*>(a.get())) out.push_back(p);
    }
    return out;
  }
  [[nodiscard]] std::vector<const Line2D*> lines() const { return artists_of<Line2D>(); }
  [[nodiscard]] std::vector<const Scatter*> scatters() const { return artists_of<Scatter>(); }
  [[nodiscard]] std::vector<const FillBetween*> fills() const { return artists_of<FillBetween>(); }
  [[nodiscard]] std::vector<const Span*> spans() const { return artists_of<Span>(); }
  [[nodiscard]] std::vector<const Bars*> bars() const { return artists_of<Bars>(); }
  [[nodiscard]] std::vector<const Arrow*> arrows() const { return artists_of<Arrow>(); }
  [[nodiscard]] std::vector<const Text*> texts() const { return artists_of<Text>(); }
  [[nodiscard]] std::vector<const Table*> tables() const { return artists_of<Table>(); }
  [[nodiscard]] std::vector<const ContourSet*> contours() const { return artists_of<ContourSet>(); }
  /// The current legend, or nullptr.
  [[nodiscard]] const Legend* legend_ptr() const { return legend_.get(); }
  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] const TitleOptions& title_options() const { return title_options_; }
  [[nodiscard]] const std::string& xlabel() const { return x_.label; }
  [[nodiscard]] const std::string& ylabel() const { return y_.label; }
  [[nodiscard]] const AxisState& xaxis() const { return x_; }
  [[nodiscard]] const AxisState& yaxis() const { return y_; }
  /// The view limits: fixed ones, or those autoscaling gives for the current artists.
  [[nodiscard]] std::pair<double, double> get_xlim() const;
  [[nodiscard]] std::pair<double, double> get_ylim() const;
  [[nodiscard]] bool visible() const { return visible_; }
  [[nodiscard]] bool axis_on() const { return axis_on_; }

  // ---- rendering (used by Figure)
  /// Measures (and when `draw`, draws) the panel in the pixel box `box`;
  /// returns the box of everything drawn, decorations included.
  virtual Rect render(const Renderer& r, const Rect& box, bool draw) const;
  /// The panel's data-to-pixel mapping for a box.
  [[nodiscard]] DataTransform transform(const Rect& box) const;

 protected:
  Color next_line_color();
  Color next_patch_color();

  Figure* figure_;
  SubplotSpec place_;
  std::vector<std::unique_ptr<Artist>> artists_{};
  std::unique_ptr<Legend> legend_{};
  std::string title_{};
  TitleOptions title_options_;
  AxisState x_, y_;
  bool axis_on_ = true;
  bool visible_ = true;
  Color facecolor_{1, 1, 1};
  int line_cycle_ = 0, patch_cycle_ = 0;
};

/// Autoscaled view limits for data between lo and hi (5 % margins, clamped
/// at sticky values; empty data gives 0..1).
[[nodiscard]] std::pair<double, double> auto_limits(double lo, double hi, bool has_data, Scale scale,
                                                    const std::vector<double>& sticky);

}  // namespace tessaron::figure
