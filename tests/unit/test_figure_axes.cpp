// Panels and their artists: what plotting calls record, autoscaling,
// legends, histograms and the validation of their input.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "figure/figure.hpp"

namespace fig = tessaron::figure;

namespace {

// Turns a braced list into a vector, so calls can read v({0, 1}).
std::vector<double> v(std::initializer_list<double> l) { return l; }

}  // namespace

TEST(Axes, LinesTakeTheDefaultCycleUnlessAColourIsGiven) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // Uncoloured lines take colours from the default cycle in order. The crimson line takes no slot,
  // so the third line gets the cycle's second colour.
  ax.plot(v({0, 1}), v({0, 1}));
  ax.plot(v({0, 1}), v({1, 0}), {.color = "crimson", .linestyle = "-."});
  ax.plot(v({0, 1}), v({1, 1}));
  const auto lines = ax.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]->color.hex(), "#1f77b4");
  EXPECT_EQ(lines[1]->color.hex(), "#dc143c");
  EXPECT_EQ(lines[1]->linestyle, fig::LineStyle::DashDot);
  EXPECT_EQ(lines[2]->color.hex(), "#ff7f0e");
}

TEST(Axes, LegendListsLabelledArtistsInOrderAndSkipsHiddenLabels) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  ax.scatter(v({0, 1}), v({0, 1}), {.color = "grey", .label = "points"});
  ax.plot(v({0, 1}), v({0, 1}), {.color = "blue", .label = "line"});
  // Labels starting with an underscore are left out of the legend, and so are artists with no
  // label.
  ax.plot(v({0, 1}), v({0, 1}), {.label = "_helper"});
  ax.plot(v({0, 1}), v({0, 1}));
  ax.fill_between(v({0, 1}), v({0, 0}), v({1, 1}), {.color = "blue", .alpha = 0.1, .label = "band"});
  const fig::Legend& lg = ax.legend({.loc = "lower right"});
  EXPECT_EQ(lg.labels(), (std::vector<std::string>{"points", "line", "band"}));
  // The entry kind follows the artist: a marker for scatter, a line for plot and a patch for the
  // fill, which keeps its alpha of 0.1.
  EXPECT_EQ(lg.entries()[0].kind, fig::LegendEntry::Kind::Marker);
  EXPECT_EQ(lg.entries()[1].kind, fig::LegendEntry::Kind::Line);
  EXPECT_EQ(lg.entries()[2].kind, fig::LegendEntry::Kind::Patch);
  EXPECT_DOUBLE_EQ(lg.entries()[2].alpha, 0.1);
  EXPECT_EQ(ax.legend_ptr(), &lg);
  // An unknown location name throws rather than falling back to a default.
  EXPECT_THROW(ax.legend({.loc = "top"}), std::invalid_argument);
}

TEST(Axes, AutoscaleAddsMarginsButBarsStandOnTheirBaseline) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // x spans 0 to 10, and a 5% margin of that range (0.5) on each side gives -0.5 to 10.5.
  ax.plot(v({0, 10}), v({-1, 1}));
  auto [x0, x1] = ax.get_xlim();
  EXPECT_DOUBLE_EQ(x0, -0.5);
  EXPECT_DOUBLE_EQ(x1, 10.5);

  fig::Axes& bars = f->add_subplot(1, 2, 2);
  bars.bar(v({0, 1, 2}), v({1, 4, 2}));
  // Bars keep their baseline of 0 as the lower limit with no margin. The top gets 5% of the range
  // 4, so 4 + 0.2 = 4.2.
  auto [y0, y1] = bars.get_ylim();
  EXPECT_DOUBLE_EQ(y0, 0.0);
  EXPECT_DOUBLE_EQ(y1, 4.2);
  bars.set_ylim(0, 6);
  EXPECT_EQ(bars.get_ylim(), (std::pair{0.0, 6.0}));
}

TEST(Axes, HorizontalLinesSpanThePanelAndOnlyScaleTheirAxis) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  ax.plot(v({0, 1}), v({0, 1}));
  // axhline places x in axes fractions and y in data. It widens only y: x stays 0 to 1.05, while y
  // reaches 3 plus 5% of the range 0 to 3, giving 3.15.
  const fig::Line2D& h = ax.axhline(3.0, {.color = "red", .linestyle = "--"});
  EXPECT_EQ(h.coords, fig::Coords::XAxesYData);
  EXPECT_DOUBLE_EQ(ax.get_xlim().second, 1.05);
  EXPECT_DOUBLE_EQ(ax.get_ylim().second, 3.15);
}

TEST(Axes, HistogramCountsAndDensity) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // The NaN is ignored. 0, 0.1 and 0.2 fall in [0, 0.5), and 0.5, 0.9 and 1.0 fall in the last
  // bin, which includes its right edge.
  const std::vector<double> data{0.0, 0.1, 0.2, 0.5, 0.9, 1.0, NAN};
  const fig::HistResult h = ax.hist(data, {.bins = 2, .edgecolor = "black"});
  EXPECT_EQ(h.counts, (std::vector<double>{3, 3}));
  EXPECT_EQ(h.edges, (std::vector<double>{0.0, 0.5, 1.0}));
  ASSERT_NE(h.bars, nullptr);
  EXPECT_EQ(h.bars->size(), 2u);
  EXPECT_EQ(h.bars->edgecolor->hex(), "#000000");
  // With density set, the four bins of width 0.25 are scaled so that the sum of count times width
  // is 1.
  const fig::HistResult d = ax.hist(data, {.bins = 4, .density = true});
  double integral = 0;
  for (double c : d.counts) integral += c * 0.25;
  EXPECT_NEAR(integral, 1.0, 1e-12);
}

TEST(Axes, CategoricalBarsLabelTheirTicks) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // Category names are placed at x = 0, 1 and become fixed tick labels, and each bar gets its own
  // colour.
  const fig::Bars& b = ax.bar(std::vector<std::string>{"a", "b"}, v({1, 2}), {.colors = {"crimson", "#1f77b4"}});
  EXPECT_EQ(b.x, v({0, 1}));
  EXPECT_EQ(ax.xaxis().fixed_labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.facecolors[0].hex(), "#dc143c");
}

TEST(Axes, RejectsMismatchedOrInvalidInput) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  try {
    ax.plot(v({0, 1, 2}), v({0, 1}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "plot: x has 3 values but y has 2");
  }
  // Each call has one bad argument: ragged lengths, an unknown line style, zero-width limits, an
  // unknown scale, axis z, ragged table rows, or zero bins.
  EXPECT_THROW(ax.fill_between(v({0, 1}), v({0}), v({0, 1})), std::invalid_argument);
  EXPECT_THROW(ax.plot(v({0}), v({0}), {.linestyle = "~"}), std::invalid_argument);
  EXPECT_THROW(ax.set_xlim(1, 1), std::invalid_argument);
  EXPECT_THROW(ax.set_yscale("cubic"), std::invalid_argument);
  EXPECT_THROW(ax.grid({.axis = "z"}), std::invalid_argument);
  EXPECT_THROW(ax.table({{"a", "b"}, {"c"}}), std::invalid_argument);
  EXPECT_THROW(ax.hist(v({1}), {.bins = 0}), std::invalid_argument);
}

TEST(Axes, GridCanBeSetPerAxisAndTickSet) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // Only the y major grid turns on. The minor grids stay off until they are asked for with which
  // set to minor.
  ax.grid({.axis = "y", .linestyle = ":", .alpha = 0.7});
  EXPECT_FALSE(ax.xaxis().major_grid.visible);
  EXPECT_TRUE(ax.yaxis().major_grid.visible);
  EXPECT_EQ(ax.yaxis().major_grid.linestyle, ":");
  EXPECT_DOUBLE_EQ(ax.yaxis().major_grid.alpha, 0.7);
  EXPECT_FALSE(ax.yaxis().minor_grid.visible);
  ax.grid({.which = "minor", .axis = "x"});
  EXPECT_TRUE(ax.xaxis().minor_grid.visible);
}

TEST(Axes, TablesRecordHeadingsColoursAndBoldHeadings) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  // Column labels add a bold heading row, so two data rows give three. cell_colours applies to the
  // data rows, so the Kriging row is #ffcccc.
  const fig::Table& t = ax.table({{"Poly 1", "1.0e-02"}, {"Kriging", "3.0e-03"}},
                                 {.col_labels = {"Model", "MSE"},
                                  .cell_colours = {{"white", "white"}, {"#ffcccc", "#ffcccc"}},
                                  .bbox = {0, 0, 1, 0.85}});
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.cell(0, 0).text, "Model");
  EXPECT_TRUE(t.cell(0, 1).bold);
  EXPECT_FALSE(t.cell(1, 0).bold);
  EXPECT_EQ(t.cell(2, 1).facecolor.hex(), "#ffcccc");
  EXPECT_DOUBLE_EQ(t.bbox[3], 0.85);
}

TEST(Axes3D, SurfacesHugTheirGridAndRejectWrongSizes) {
  auto f = fig::Figure::create({.width = 8, .height = 6});
  fig::Axes3D& ax = f->add_subplot_3d();
  // The x grid has three values and the y grid two, so z needs 3*2 = 6 values. The limits hug the
  // grid with no margins.
  fig::Field field{{0, 1, 2}, {10, 20}, {0, 1, 2, 3, 4, 5}};
  const fig::Surface3D& s = ax.plot_surface(field, {.cmap = "viridis", .alpha = 0.7});
  EXPECT_TRUE(ax.is_3d());
  EXPECT_EQ(ax.get_xlim(), (std::pair{0.0, 2.0}));
  EXPECT_EQ(ax.get_ylim(), (std::pair{10.0, 20.0}));
  EXPECT_DOUBLE_EQ(s.vmin, 0.0);
  EXPECT_DOUBLE_EQ(s.vmax, 5.0);
  // A cell's colour is the mean of its four corner values, (0+1+2+3)/4 = 1.5, divided by the range
  // vmax-vmin = 5, which gives 0.3.
  EXPECT_EQ(s.cell_color(0, 0), fig::Colormap::named("viridis")((0 + 1 + 2 + 3) / 4.0 / 5.0));
  // Dropping one value leaves z one short of 3*2, which must throw.
  field.z.pop_back();
  EXPECT_THROW(ax.plot_surface(field), std::invalid_argument);
  EXPECT_THROW(ax.plot_surface(fig::Field{{0, 1}, {0, 1}, {0, 0, 0, 0}}, {.cmap = "nope"}), std::invalid_argument);
}
