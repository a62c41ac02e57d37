// The result figures and the model-selection chart: which artists they
// draw, with which colours, styles, labels and legend entries.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/study/plotting.hpp"

namespace fig = tessaron::figure;
namespace plt = tessaron::plotting;
using tessaron::OrderedMap;
using tessaron::pod::ModelKey;

namespace {

// Copies the listed values, in order, into a new vector.
Eigen::VectorXd vec(std::initializer_list<double> l) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(l.size()));
  Eigen::Index i = 0;
  for (double d : l) v(i++) = d;
  return v;
}

// Gives an empty list when the axes have no legend, so tests can compare labels without
// dereferencing a null legend.
std::vector<std::string> legend_labels(const fig::Axes& ax) {
  return ax.legend_ptr() ? ax.legend_ptr()->labels() : std::vector<std::string>{};
}

// First name labels the x axis and second the y axis in the surface plots.
const std::vector<std::string> kNames{"Length", "Angle"};

// A 4 x 3 grid whose PoD rises with the first PoI only: it crosses 0.9
// halfway between x = 2 and x = 3 whatever the second PoI.
std::vector<Eigen::VectorXd> grids() { return {vec({0, 1, 2, 3}), vec({10, 20, 30})}; }
// Fills flat index i * 3 + j, so the first PoI varies slowest. Shift 0.05 gives a lower bound of
// 0.05, 0.45, 0.75 and 0.95 along x, while shift 0.5 caps it at 0.5 so it never reaches 0.9.
Eigen::VectorXd pod_by_first(double shift = 0.0) {
  const double per_x[] = {0.1, 0.5, 0.8, 1.0};
  Eigen::VectorXd v(12);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) v(i * 3 + j) = per_x[i] - shift;
  }
  return v;
}

}  // namespace

// ------------------------------------------------------------- signal model

TEST(SignalModel, DrawsPointsMeanThresholdAndTheTwoSigmaBand) {
  const Eigen::VectorXd X = vec({1, 2, 3}), y = vec({1.5, 2.5, 2.0});
  const Eigen::VectorXd grid = vec({1, 2, 3}), mean = vec({1, 2, 3}), sd = vec({0.5, 0.25, 1.0});
  auto ax = plt::plot_signal_model(X, y, grid, mean, 3.0, {.local_std = sd, .poi_name = "Length"});

  const auto scatters = ax->scatters();
  ASSERT_EQ(scatters.size(), 1u);
  EXPECT_EQ(scatters[0]->colors.at(0).hex(), "#808080");
  EXPECT_DOUBLE_EQ(scatters[0]->alpha, 0.5);
  EXPECT_EQ(scatters[0]->sizes, std::vector<double>{20.0});
  EXPECT_EQ(scatters[0]->label, "Simulation Data");

  // Four lines in drawing order: the mean, the threshold, and the upper and lower band edges.
  const auto lines = ax->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]->label, "Mean Response");
  EXPECT_EQ(lines[0]->color.hex(), "#0000ff");
  EXPECT_DOUBLE_EQ(lines[0]->linewidth, 2.0);
  EXPECT_EQ(lines[1]->label, "Threshold (3.00 dB)");
  EXPECT_EQ(lines[1]->color.hex(), "#ff0000");
  EXPECT_EQ(lines[1]->linestyle, fig::LineStyle::Dashed);
  EXPECT_DOUBLE_EQ(lines[1]->linewidth, 1.5);
  EXPECT_EQ(lines[1]->coords, fig::Coords::XAxesYData);
  // In axes-x, data-y coordinates the threshold spans the full panel width at y = 3.
  EXPECT_EQ(lines[1]->y, (std::vector<double>{3.0, 3.0}));
  for (int k : {2, 3}) {
    EXPECT_EQ(lines[k]->color.hex(), "#0000ff");
    EXPECT_EQ(lines[k]->linestyle, fig::LineStyle::Dotted);
    EXPECT_DOUBLE_EQ(lines[k]->alpha, 0.6);
    EXPECT_TRUE(lines[k]->label.empty());
  }
  // Two standard deviations, not 1.96.
  EXPECT_EQ(lines[2]->y, (std::vector<double>{2.0, 2.5, 5.0}));
  // Lower edge is mean - 2 sd: 1 - 1 = 0, 2 - 0.5 = 1.5 and 3 - 2 = 1.
  EXPECT_EQ(lines[3]->y, (std::vector<double>{0.0, 1.5, 1.0}));
  const auto fills = ax->fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0]->facecolor.hex(), "#0000ff");
  EXPECT_DOUBLE_EQ(fills[0]->alpha, 0.1);
  EXPECT_EQ(fills[0]->label, "95% Prediction Interval");
  // The fill runs between the same lower and upper vectors as the dotted edges.
  EXPECT_EQ(fills[0]->y1, lines[3]->y);
  EXPECT_EQ(fills[0]->y2, lines[2]->y);

  // The dotted edges have no label, so the legend holds only the four labelled artists.
  EXPECT_EQ(legend_labels(*ax), (std::vector<std::string>{"Simulation Data", "Mean Response", "Threshold (3.00 dB)",
                                                          "95% Prediction Interval"}));
  EXPECT_EQ(ax->legend_ptr()->options().loc, "lower right");
  EXPECT_EQ(ax->title(), "Signal Response Model (Length)");
  EXPECT_EQ(ax->xlabel(), "Length");
  EXPECT_EQ(ax->ylabel(), "Signal Response");
  EXPECT_TRUE(ax->xaxis().major_grid.visible);
  EXPECT_TRUE(ax->yaxis().major_grid.visible);
  EXPECT_DOUBLE_EQ(ax->yaxis().major_grid.alpha, 0.3);
  // When no axes are passed, a new figure of 6.4 by 4.8 is created.
  EXPECT_DOUBLE_EQ(ax->figure().width(), 6.4);
  EXPECT_DOUBLE_EQ(ax->figure().height(), 4.8);
}

// Without local_std no band is drawn, and without poi_name the title falls back to "Parameter of
// Interest".
TEST(SignalModel, WithoutNoiseHasNoBandAndThreeLegendEntries) {
  const Eigen::VectorXd v = vec({1, 2});
  auto ax = plt::plot_signal_model(v, v, v, v, 1.0);
  EXPECT_TRUE(ax->fills().empty());
  EXPECT_EQ(ax->lines().size(), 2u);
  EXPECT_EQ(legend_labels(*ax), (std::vector<std::string>{"Simulation Data", "Mean Response", "Threshold (1.00 dB)"}));
  EXPECT_EQ(ax->title(), "Signal Response Model (Parameter of Interest)");
}

struct ThresholdCase {
  double threshold;
  const char* label;
};
class ThresholdLabel : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdLabel, ShowsTwoDecimalsAndDecibels) {
  const Eigen::VectorXd v = vec({1, 2});
  auto ax = plt::plot_signal_model(v, v, v, v, GetParam().threshold);
  EXPECT_EQ(ax->lines()[1]->label, GetParam().label);
}

// 0.125 is exactly representable in binary, so two-decimal formatting meets a true tie. The
// expected text is 0.12, while 12.3456 rounds up to 12.35.
INSTANTIATE_TEST_SUITE_P(Values, ThresholdLabel,
                         ::testing::Values(ThresholdCase{3, "Threshold (3.00 dB)"},
                                           ThresholdCase{-1.5, "Threshold (-1.50 dB)"},
                                           ThresholdCase{0.125, "Threshold (0.12 dB)"},
                                           ThresholdCase{12.3456, "Threshold (12.35 dB)"}));

// The returned shared_ptr points at the given panel and keeps its figure alive after the local
// figure pointer is gone. Resetting it releases the figure.
TEST(SignalModel, DrawsOnAGivenPanelAndKeepsItsFigureAlive) {
  std::weak_ptr<fig::Figure> weak;
  std::shared_ptr<fig::Axes> ax;
  {
    auto figure = fig::Figure::create({.width = 5, .height = 3});
    // The second panel of a one-by-two layout, so the plot does not land on a newly created
    // figure.
    fig::Axes& panel = figure->add_subplot(1, 2, 2);
    weak = figure;
    const Eigen::VectorXd v = vec({1, 2});
    ax = plt::plot_signal_model(v, v, v, v, 1.0, {.ax = &panel});
    EXPECT_EQ(ax.get(), &panel);
  }
  // Only ax still owns the figure at this point.
  EXPECT_FALSE(weak.expired());
  EXPECT_DOUBLE_EQ(ax->figure().width(), 5.0);
  ax.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(SignalModel, MismatchedLengthsReachTheCaller) {
  // X has 3 values but y has 2 in the first call. In the second, local_std has 1 value for a
  // 2-point grid, and both errors reach the caller.
  EXPECT_THROW(plt::plot_signal_model(vec({1, 2, 3}), vec({1, 2}), vec({1}), vec({1}), 0.0), std::invalid_argument);
  EXPECT_THROW(plt::plot_signal_model(vec({1}), vec({1}), vec({1, 2}), vec({1, 2}), 0.0, {.local_std = vec({1})}),
               std::invalid_argument);
}

// ------------------------------------------------------------------ PoD curve

struct CurveCase {
  const char* name;
  // Optional confidence bounds passed to the plot.
  std::optional<Eigen::VectorXd> lower, upper;
  // Whether a shaded band and its edge line are expected.
  bool band;
  // The expected x of the a90/95 marker, taken where the lower bound first reaches 0.9.
  std::optional<double> a90_95;  // where the marker should be, if any
};

class PodCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(PodCurve, DrawsBandAndMarkerOnlyWhenTheBoundsAllow) {
  const CurveCase& c = GetParam();
  const Eigen::VectorXd grid = vec({1, 2, 3, 4}), pod = vec({0.6, 0.8, 0.95, 0.99});
  auto ax = plt::plot_pod_curve(grid, pod, {.ci_lower = c.lower, .ci_upper = c.upper, .poi_name = "Length"});
  const auto lines = ax->lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0]->label, "PoD Estimate");
  EXPECT_EQ(lines[0]->color.hex(), "#000000");
  EXPECT_DOUBLE_EQ(lines[0]->linewidth, 2.0);

  std::vector<std::string> expected_legend{"PoD Estimate"};
  std::size_t expected_lines = 1;
  // A band needs both bounds. The lower_only case draws no band but still has a marker.
  if (c.band) {
    const auto fills = ax->fills();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0]->facecolor.hex(), "#ffa500");
    EXPECT_DOUBLE_EQ(fills[0]->alpha, 0.3);
    EXPECT_EQ(fills[0]->label, "95% Confidence Bounds");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1]->color.hex(), "#ffa500");
    EXPECT_EQ(lines[1]->linestyle, fig::LineStyle::Dashed);
    EXPECT_DOUBLE_EQ(lines[1]->linewidth, 1.0);
    EXPECT_TRUE(lines[1]->label.empty());
    expected_legend.push_back("95% Confidence Bounds");
    expected_lines = 2;
  } else {
    EXPECT_TRUE(ax->fills().empty());
  }
  // The marker adds a vertical line in data-x, axes-y coordinates, a horizontal line at 0.9 and a
  // green dot. They follow the PoD line and any band edge.
  if (c.a90_95) {
    ASSERT_EQ(lines.size(), expected_lines + 2);
    const fig::Line2D& v = *lines[expected_lines];
    EXPECT_EQ(v.coords, fig::Coords::XDataYAxes);
    EXPECT_NEAR(v.x[0], *c.a90_95, 1e-12);
    EXPECT_EQ(v.color.hex(), "#008000");
    EXPECT_EQ(v.linestyle, fig::LineStyle::DashDot);
    const fig::Line2D& h = *lines[expected_lines + 1];
    EXPECT_EQ(h.coords, fig::Coords::XAxesYData);
    EXPECT_DOUBLE_EQ(h.y[0], 0.9);
    EXPECT_EQ(h.linestyle, fig::LineStyle::Dotted);
    EXPECT_DOUBLE_EQ(h.alpha, 0.5);
    EXPECT_TRUE(h.label.empty());
    const auto dots = ax->scatters();
    ASSERT_EQ(dots.size(), 1u);
    EXPECT_EQ(dots[0]->colors.at(0).hex(), "#008000");
    EXPECT_DOUBLE_EQ(dots[0]->zorder, 5.0);
    EXPECT_NEAR(dots[0]->x[0], *c.a90_95, 1e-12);
    EXPECT_DOUBLE_EQ(dots[0]->y[0], 0.9);
    // The marker's legend text comes from the vertical line. Its exact format is checked in
    // PodCurveMarker.
    expected_legend.push_back(v.label);
  } else {
    EXPECT_EQ(lines.size(), expected_lines);
    EXPECT_TRUE(ax->scatters().empty());
  }
  EXPECT_EQ(legend_labels(*ax), expected_legend);
  EXPECT_EQ(ax->legend_ptr()->options().loc, "lower right");
  // The y range is fixed to 0..1.05 whatever the data.
  EXPECT_EQ(ax->get_ylim(), (std::pair{0.0, 1.05}));
  EXPECT_EQ(ax->title(), "PoD Curve (Length)");
  EXPECT_EQ(ax->ylabel(), "Probability of Detection");
  EXPECT_DOUBLE_EQ(ax->xaxis().major_grid.alpha, 0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PodCurve,
    ::testing::Values(
        CurveCase{"no_bounds", std::nullopt, std::nullopt, false, std::nullopt},
        CurveCase{"lower_below_target", vec({0.5, 0.7, 0.8, 0.85}), vec({0.7, 0.9, 1.0, 1.0}), true, std::nullopt},
        CurveCase{"both_reaching", vec({0.5, 0.7, 1.1, 1.2}), vec({0.7, 0.9, 1.0, 1.0}), true, 2.5},
        CurveCase{"first_crossing_ignores_dip", vec({0.5, 0.95, 0.85, 0.97}), vec({1, 1, 1, 1}), true, 1 + 0.4 / 0.45},
        // The last grid point whose running maximum equals the target.
        CurveCase{"maximum_equal_to_target", vec({0.5, 0.9, 0.9, 0.8}), vec({1, 1, 1, 1}), true, 4.0},
        CurveCase{"lower_only", vec({0.5, 0.7, 1.1, 1.2}), std::nullopt, false, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker value is written with three decimals. Without poi_name the title uses "Parameter of
// Interest".
TEST(PodCurveMarker, LabelShowsThreeDecimals) {
  auto ax = plt::plot_pod_curve(vec({1, 2, 3, 4}), vec({0.1, 0.5, 0.9, 1.0}),
                                {.ci_lower = vec({0.5, 0.7, 1.1, 1.2}), .ci_upper = vec({1, 1, 1, 1})});
  EXPECT_EQ(legend_labels(*ax).back(), "a90/95 = 2.500");
  EXPECT_EQ(ax->title(), "PoD Curve (Parameter of Interest)");
}

// The calibrated point adds its own vertical line and a diamond dot at height 0.9, drawn after the
// ordinary marker. Its label carries the band factor.
TEST(PodCurveMarker, CalibratedPointIsASecondLabelledMarker) {
  auto ax = plt::plot_pod_curve(vec({1, 2, 3, 4}), vec({0.1, 0.5, 0.9, 1.0}),
                                {.ci_lower = vec({0.5, 0.7, 1.1, 1.2}), .ci_upper = vec({1, 1, 1, 1}),
                                 .a90_95_calibrated = 3.25, .calibrated_factor = 1.5});
  EXPECT_EQ(legend_labels(*ax).back(), "calibrated a90/95 = 3.250 (band x1.5)");
  const auto lines = ax->lines();
  EXPECT_NEAR(lines.back()->x[0], 3.25, 1e-15);
  EXPECT_EQ(lines.back()->coords, fig::Coords::XDataYAxes);
  const auto dots = ax->scatters();
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_DOUBLE_EQ(dots[1]->x[0], 3.25);
  EXPECT_DOUBLE_EQ(dots[1]->y[0], 0.9);
  EXPECT_EQ(dots[1]->marker, "D");
  // A calibrated point that is not reached draws nothing.
  auto none = plt::plot_pod_curve(vec({1, 2}), vec({0.1, 0.5}),
                                  {.a90_95_calibrated = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_TRUE(none->scatters().empty());
  EXPECT_EQ(none->lines().size(), 1u);
}

// ---------------------------------------------------------------- PoD surface

TEST(PodSurface, FilledContoursColourBarAndTheLowerBoundIsoLine) {
  // The lower bound is the PoD minus 0.05, so its 0.9 iso-line is drawn instead of the mean's.
  auto ax = plt::plot_pod_surface(grids(), pod_by_first(), kNames, {.ci_lower = pod_by_first(0.05)});
  const fig::Figure& f = ax->figure();
  EXPECT_DOUBLE_EQ(f.width(), 8.0);
  EXPECT_DOUBLE_EQ(f.height(), 6.0);
  const auto contours = ax->contours();
  ASSERT_EQ(contours.size(), 2u);
  const fig::ContourSet& filled = *contours[0];
  EXPECT_TRUE(filled.filled);
  ASSERT_EQ(filled.levels.size(), 11u);
  // Eleven filled levels at 0, 0.1, ... 1.0.
  for (int k = 0; k <= 10; ++k) EXPECT_DOUBLE_EQ(filled.levels[k], k / 10.0);
  EXPECT_EQ(filled.cmap, "viridis");
  EXPECT_DOUBLE_EQ(filled.alpha, 0.9);
  ASSERT_EQ(f.colorbars().size(), 1u);
  EXPECT_EQ(f.colorbars()[0]->label(), "Probability of Detection");
  EXPECT_EQ(&f.colorbars()[0]->parent(), ax.get());

  const fig::ContourSet& iso = *contours[1];
  EXPECT_FALSE(iso.filled);
  EXPECT_EQ(iso.levels, std::vector<double>{0.9});
  EXPECT_EQ(iso.color->hex(), "#d13438");
  EXPECT_EQ(iso.linestyle, fig::LineStyle::Dashed);
  EXPECT_DOUBLE_EQ(iso.linewidth, 2.0);
  // The bound is 0.75 at x = 2 and 0.95 at x = 3: it crosses 0.9 at x = 2.75 along the whole second grid.
  ASSERT_EQ(iso.lines.size(), 1u);
  ASSERT_FALSE(iso.lines[0].lines.empty());
  // Every vertex of the first path sits at x = 2.75, forming a straight line across the whole
  // second PoI.
  for (const auto& p : iso.lines[0].lines[0]) EXPECT_NEAR(p.x, 2.75, 1e-12);

  // A single line entry in the legend carries the iso-line's colour, style and width.
  ASSERT_NE(ax->legend_ptr(), nullptr);
  const auto& entries = ax->legend_ptr()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "a90/95 Contour");
  EXPECT_EQ(entries[0].kind, fig::LegendEntry::Kind::Line);
  EXPECT_EQ(entries[0].color.hex(), "#d13438");
  EXPECT_EQ(entries[0].linestyle, fig::LineStyle::Dashed);
  EXPECT_DOUBLE_EQ(entries[0].linewidth, 2.0);
  EXPECT_EQ(ax->legend_ptr()->options().loc, "lower right");
  EXPECT_EQ(ax->title(), "PoD Surface (Length vs Angle)");
  EXPECT_EQ(ax->xlabel(), "Length");
  EXPECT_EQ(ax->ylabel(), "Angle");
  // Unlike the curve plots, the surface switches the grid off.
  EXPECT_FALSE(ax->xaxis().major_grid.visible);
  EXPECT_FALSE(ax->yaxis().major_grid.visible);
}

// Without a lower bound, the iso-line is taken from the mean PoD, drawn in white and labelled as
// the mean contour.
TEST(PodSurface, WithoutBoundTheMeanIsoLineIsWhite) {
  auto ax = plt::plot_pod_surface(grids(), pod_by_first(), kNames);
  const auto contours = ax->contours();
  ASSERT_EQ(contours.size(), 2u);
  EXPECT_EQ(contours[1]->color->hex(), "#ffffff");
  // The PoD is 0.8 at x = 2 and 1.0 at x = 3: it crosses 0.9 at x = 2.5.
  for (const auto& p : contours[1]->lines[0].lines.at(0)) EXPECT_NEAR(p.x, 2.5, 1e-12);
  EXPECT_EQ(legend_labels(*ax), std::vector<std::string>{"a90 Contour (Mean)"});
  EXPECT_EQ(ax->legend_ptr()->entries()[0].color.hex(), "#ffffff");
}

struct IsoFailure {
  const char* name;
  // Either the wrong length (3 values for 12 grid points) or a bound whose maximum of 0.5 never
  // reaches 0.9.
  Eigen::VectorXd lower;
};
class PodSurfaceIsoFailure : public ::testing::TestWithParam<IsoFailure> {};

// A failed iso-line is caught inside the plot. The filled contours and colour bar stay, no legend
// is made, and the figure still renders.
TEST_P(PodSurfaceIsoFailure, IsSwallowedAndLeavesContoursAndColourBar) {
  std::shared_ptr<fig::Axes> ax;
  ASSERT_NO_THROW(ax = plt::plot_pod_surface(grids(), pod_by_first(), kNames, {.ci_lower = GetParam().lower}));
  const auto contours = ax->contours();
  ASSERT_EQ(contours.size(), 1u);
  EXPECT_TRUE(contours[0]->filled);
  EXPECT_EQ(ax->figure().colorbars().size(), 1u);
  EXPECT_TRUE(legend_labels(*ax).empty());
  EXPECT_GT(ax->figure().to_png(40).size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, PodSurfaceIsoFailure,
                         ::testing::Values(IsoFailure{"wrong_length", vec({0.1, 0.2, 0.3})},
                                           IsoFailure{"never_reaches", pod_by_first(0.5)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PodSurface, OtherMistakesReachTheCaller) {
  // A PoD of 2 values for 12 grid points surfaces as std::invalid_argument. One name for two
  // grids, or one grid for two names, surfaces as InvalidArgument.
  EXPECT_THROW(plt::plot_pod_surface(grids(), vec({0.1, 0.2}), kNames), std::invalid_argument);
  EXPECT_THROW(plt::plot_pod_surface(grids(), pod_by_first(), {"Length"}), tessaron::InvalidArgument);
  EXPECT_THROW(plt::plot_pod_surface({vec({0, 1})}, pod_by_first(), kNames), tessaron::InvalidArgument);
}

// The colour bar attaches to the given panel's figure, not to a new one.
TEST(PodSurface, DrawsOnAGivenPanel) {
  auto figure = fig::Figure::create({.width = 5, .height = 4});
  fig::Axes& panel = figure->add_subplot();
  auto ax = plt::plot_pod_surface(grids(), pod_by_first(), kNames, {.ax = &panel});
  EXPECT_EQ(ax.get(), &panel);
  EXPECT_EQ(figure->colorbars().size(), 1u);
}

// ------------------------------------------------------------- signal surface

TEST(SignalSurface, MeanSurfaceAndThresholdPlaneOnly) {
  // Mean values 0..11 in flat order, so each value names its own index.
  Eigen::VectorXd mean(12);
  for (int k = 0; k < 12; ++k) mean(k) = k;
  const Eigen::MatrixXd X_raw = Eigen::MatrixXd::Zero(5, 2);
  const Eigen::VectorXd y_raw = Eigen::VectorXd::Zero(5);
  auto ax = plt::plot_signal_surface(grids(), mean, X_raw, y_raw, 4.5, kNames);
  EXPECT_TRUE(ax->is_3d());
  EXPECT_DOUBLE_EQ(ax->figure().width(), 8.0);
  EXPECT_DOUBLE_EQ(ax->figure().height(), 6.0);
  const auto surfaces = ax->surfaces();
  ASSERT_EQ(surfaces.size(), 2u);
  // Only the mean surface and the threshold plane are artists, so the raw points are ignored.
  EXPECT_EQ(ax->artists().size(), 2u);  // the raw points are not drawn
  const fig::Surface3D& s = *surfaces[0];
  EXPECT_EQ(s.cmap.value_or(""), "viridis");
  EXPECT_DOUBLE_EQ(s.alpha, 0.7);
  EXPECT_FALSE(s.edgecolor.has_value());
  // Flat values are reshaped with the first PoI varying slowest.
  EXPECT_DOUBLE_EQ(s.field.at(2, 1), 7.0);
  EXPECT_EQ(s.field.x, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(s.field.y, (std::vector<double>{10, 20, 30}));
  const fig::Surface3D& plane = *surfaces[1];
  EXPECT_FALSE(plane.cmap.has_value());
  EXPECT_EQ(plane.color.hex(), "#ff0000");
  EXPECT_DOUBLE_EQ(plane.alpha, 0.15);
  EXPECT_FALSE(plane.edgecolor.has_value());
  // The plane is flat at the threshold of 4.5.
  for (double z : plane.field.z) EXPECT_DOUBLE_EQ(z, 4.5);
  EXPECT_EQ(ax->xlabel(), "Length");
  EXPECT_EQ(ax->ylabel(), "Angle");
  EXPECT_EQ(ax->zlabel(), "Signal Response");
  EXPECT_EQ(ax->title(), "Signal Response Surface (Length vs Angle)");
  EXPECT_EQ(ax->legend_ptr(), nullptr);
}

// outcome_name replaces "Signal Response" in the height label and the title. Empty raw matrices
// are accepted.
TEST(SignalSurface, OutcomeNameLabelsTheHeightAndTitle) {
  auto ax = plt::plot_signal_surface(grids(), pod_by_first(), Eigen::MatrixXd(), Eigen::VectorXd(), 0.5, kNames,
                                     {.outcome_name = "Amplitude"});
  EXPECT_EQ(ax->zlabel(), "Amplitude");
  EXPECT_EQ(ax->title(), "Amplitude Surface (Length vs Angle)");
}

// Different raw points (3 zero rows against 40 random rows) must give byte-identical PNGs.
TEST(SignalSurface, ImageDoesNotDependOnTheRawPoints) {
  const Eigen::VectorXd mean = pod_by_first();
  auto a = plt::plot_signal_surface(grids(), mean, Eigen::MatrixXd::Zero(3, 2), Eigen::VectorXd::Zero(3), 0.5, kNames);
  auto b = plt::plot_signal_surface(grids(), mean, Eigen::MatrixXd::Random(40, 2), Eigen::VectorXd::Random(40), 0.5,
                                    kNames);
  EXPECT_EQ(a->figure().to_png(50), b->figure().to_png(50));
}

// --------------------------------------------------------- model selection

namespace {

// Degrees 1..10 score 1e-3 * (1 + |d - 4|). Degree 4 is best at 1e-3, degree 1 scores 4e-3 and
// degree 10 scores 7e-3.
OrderedMap<ModelKey, double> ten_polys() {
  OrderedMap<ModelKey, double> m;
  for (int d = 1; d <= 10; ++d) m.insert_or_assign(ModelKey::polynomial(d), 1e-3 * (1 + std::abs(d - 4)));
  return m;
}

// The raw pointers point into the figure, so the figure is kept here to keep them valid.
struct Chart {
  std::shared_ptr<fig::Figure> figure;
  const fig::Axes* bars_panel;
  const fig::Axes* table_panel;
  const fig::Bars* bars;
  const fig::Table* table;
};

Chart chart(const OrderedMap<ModelKey, double>& scores, std::optional<ModelKey> used = std::nullopt,
            std::optional<ModelKey> winner = std::nullopt) {
  Chart c;
  // Panel 0 holds the bars and panel 1 the score table.
  c.figure = tessaron::pod::plot_model_selection(scores, used, winner);
  c.bars_panel = c.figure->axes().at(0).get();
  c.table_panel = c.figure->axes().at(1).get();
  c.bars = c.bars_panel->bars().at(0);
  c.table = c.table_panel->tables().at(0);
  return c;
}

// Bar face colours in bar order, as hex strings.
std::vector<std::string> bar_colours(const Chart& c) {
  std::vector<std::string> out;
  for (const auto& col : c.bars->facecolors) out.push_back(col.hex());
  return out;
}

// Skips the header row, checks that both cells of each row share a colour, and returns that colour
// per row.
std::vector<std::string> row_colours(const Chart& c) {
  std::vector<std::string> out;
  for (std::size_t r = 1; r < c.table->rows(); ++r) {
    EXPECT_EQ(c.table->cell(r, 0).facecolor, c.table->cell(r, 1).facecolor);
    out.push_back(c.table->cell(r, 0).facecolor.hex());
  }
  return out;
}

}  // namespace

TEST(ModelSelection, LayoutTextsAndStyles) {
  auto scores = ten_polys();
  // Kriging at 5e-4 becomes the best score, so degree 10 stands at 14 times the best.
  scores.insert_or_assign(ModelKey::kriging(), 5e-4);
  const Chart c = chart(scores);
  EXPECT_DOUBLE_EQ(c.figure->width(), 10.0);
  EXPECT_DOUBLE_EQ(c.figure->height(), 5.5);
  // The bar panel is 2.2 times as wide as the table panel.
  EXPECT_EQ(c.bars_panel->place().width_ratios, (std::vector<double>{2.2, 1.0}));
  EXPECT_EQ(c.figure->layout_options().rect, (std::array<double, 4>{0, 0, 1, 0.9}));

  EXPECT_EQ(c.bars->edgecolor->hex(), "#000000");
  EXPECT_DOUBLE_EQ(c.bars->alpha, 0.85);
  // The y range is fixed at 0..6, so ratios above 6 leave the panel (see
  // TallBarsAreClippedWithAnArrow).
  EXPECT_EQ(c.bars_panel->get_ylim(), (std::pair{0.0, 6.0}));
  const auto lines = c.bars_panel->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->coords, fig::Coords::XAxesYData);
  // A reference line at ratio 1, the height of the best model's bar.
  EXPECT_DOUBLE_EQ(lines[0]->y[0], 1.0);
  EXPECT_EQ(lines[0]->color.hex(), "#ff0000");
  EXPECT_EQ(lines[0]->linestyle, fig::LineStyle::DashDot);
  EXPECT_DOUBLE_EQ(lines[0]->linewidth, 1.5);
  EXPECT_EQ(c.bars_panel->title(), "Model Selection: Bias-Variance Tradeoff");
  EXPECT_TRUE(c.bars_panel->title_options().bold);
  EXPECT_DOUBLE_EQ(c.bars_panel->title_options().pad, 25.0);
  EXPECT_EQ(c.bars_panel->ylabel(), "Error / Min Error [-]");
  EXPECT_FALSE(c.bars_panel->xaxis().major_grid.visible);
  EXPECT_TRUE(c.bars_panel->yaxis().major_grid.visible);
  EXPECT_EQ(c.bars_panel->yaxis().major_grid.linestyle, ":");
  EXPECT_DOUBLE_EQ(c.bars_panel->yaxis().major_grid.alpha, 0.7);
  EXPECT_DOUBLE_EQ(c.bars_panel->xaxis().tick_rotation, 45.0);
  EXPECT_EQ(c.bars_panel->xaxis().fixed_labels.back(), "Kriging");

  const fig::LegendOptions& lo = c.bars_panel->legend_ptr()->options();
  EXPECT_EQ(lo.loc, "lower center");
  ASSERT_TRUE(lo.bbox_to_anchor.has_value());
  EXPECT_DOUBLE_EQ(lo.bbox_to_anchor->x, 0.5);
  EXPECT_DOUBLE_EQ(lo.bbox_to_anchor->y, 1.02);
  EXPECT_EQ(lo.ncol, 3);
  EXPECT_FALSE(lo.frameon);
  EXPECT_DOUBLE_EQ(lo.fontsize, 9.0);
  for (const auto& e : c.bars_panel->legend_ptr()->entries()) EXPECT_EQ(e.kind, fig::LegendEntry::Kind::Patch);

  EXPECT_FALSE(c.table_panel->axis_on());
  EXPECT_EQ(c.table_panel->title(), "MSE Values\n(Best Fit Order)");
  EXPECT_TRUE(c.table_panel->title_options().bold);
  EXPECT_EQ(c.table->bbox, (std::array<double, 4>{0, 0, 1, 0.85}));
  EXPECT_DOUBLE_EQ(c.table->fontsize, 10.0);
  EXPECT_EQ(c.table->cell_align, fig::HAlign::Center);
  EXPECT_EQ(c.table->cell(0, 0).text, "Model");
  EXPECT_EQ(c.table->cell(0, 1).text, "MSE");
  EXPECT_TRUE(c.table->cell(0, 0).bold && c.table->cell(0, 1).bold);
  EXPECT_FALSE(c.table->cell(1, 0).bold);
  // And it renders, with everything inside the figure.
  const fig::FigureLayout L = c.figure->compute_layout();
  // Every panel's extent must lie inside the figure's pixel rectangle.
  for (const auto& e : L.axes_extents) EXPECT_TRUE((fig::Rect{0, 0, L.width_px, L.height_px}).contains(e));
}

TEST(ModelSelection, WithoutKrigingTenBarsAndTenRows) {
  const Chart c = chart(ten_polys());
  ASSERT_EQ(c.bars->size(), 10u);
  std::vector<std::string> expected;
  for (int d = 1; d <= 10; ++d) expected.push_back("Poly " + std::to_string(d));
  EXPECT_EQ(c.bars_panel->xaxis().fixed_labels, expected);
  // The table has one header row plus one row per model.
  EXPECT_EQ(c.table->rows(), 11u);
}

// Keys are inserted as Kriging, Poly 3, Poly 1, but the bars show polynomials by degree followed
// by Kriging.
TEST(ModelSelection, BarsArePolynomialsByDegreeThenKrigingWithHeightsRelativeToTheBest) {
  OrderedMap<ModelKey, double> scores;
  scores.insert_or_assign(ModelKey::kriging(), 2e-3);
  scores.insert_or_assign(ModelKey::polynomial(3), 1e-3);
  scores.insert_or_assign(ModelKey::polynomial(1), 4e-3);
  const Chart c = chart(scores);
  EXPECT_EQ(c.bars_panel->xaxis().fixed_labels, (std::vector<std::string>{"Poly 1", "Poly 3", "Kriging"}));
  // Heights divide by the best score: 4e-3 / 1e-3 = 4, 1e-3 / 1e-3 = 1 and 2e-3 / 1e-3 = 2.
  EXPECT_EQ(c.bars->height, (std::vector<double>{4.0, 1.0, 2.0}));
  // Table in best-fit order, whatever the bar order.
  EXPECT_EQ(c.table->cell(1, 0).text, "Poly 3");
  EXPECT_EQ(c.table->cell(2, 0).text, "Kriging");
  EXPECT_EQ(c.table->cell(3, 0).text, "Poly 1");
  // Scores are written in scientific form with one decimal.
  EXPECT_EQ(c.table->cell(1, 1).text, "1.0e-03");
}

struct KeysCase {
  const char* name;
  std::optional<ModelKey> used, winner;
  std::vector<std::string> legend;
  std::vector<std::string> bar_colours;  // for bars Poly 1..3, Kriging
  std::vector<std::string> row_colours;  // for rows in score order: Kriging, Poly 2, Poly 3, Poly 1
};

class ModelSelectionKeys : public ::testing::TestWithParam<KeysCase> {};

// Kriging has the lowest score, followed by Poly 2, Poly 3 and Poly 1.
TEST_P(ModelSelectionKeys, ColoursLegendAndHighlightsFollowWinnerAndUsedModel) {
  OrderedMap<ModelKey, double> scores;
  scores.insert_or_assign(ModelKey::polynomial(1), 9e-3);
  scores.insert_or_assign(ModelKey::polynomial(2), 2e-3);
  scores.insert_or_assign(ModelKey::polynomial(3), 3e-3);
  scores.insert_or_assign(ModelKey::kriging(), 1e-3);
  const Chart c = chart(scores, GetParam().used, GetParam().winner);
  EXPECT_EQ(c.bars_panel->legend_ptr()->labels(), GetParam().legend);
  EXPECT_EQ(bar_colours(c), GetParam().bar_colours);
  EXPECT_EQ(row_colours(c), GetParam().row_colours);
  const auto& entries = c.bars_panel->legend_ptr()->entries();
  // Whatever the case, the legend starts with the crimson winner entry and ends with the blue
  // entry for the others.
  EXPECT_EQ(entries.front().color.hex(), "#dc143c");
  EXPECT_EQ(entries.back().color.hex(), "#1f77b4");
}

// Bar colours: blue for other candidates, crimson for the winner and orange for an overriding used
// model. The winner's table row is #ffcccc and the used model's row is #ffe0b2.
const char* const kBlue = "#1f77b4";
const char* const kCrimson = "#dc143c";
const char* const kOrange = "#ff7f0e";
const char* const kWhite = "#ffffff";

// When neither key is given, the lowest score wins. A used model equal to the winner adds no
// override entry. A used model alone leaves the winner as the lowest score. A winner given
// explicitly is coloured even when its score is the worst.
INSTANTIATE_TEST_SUITE_P(
    Keys, ModelSelectionKeys,
    ::testing::Values(
        KeysCase{"both_absent_lowest_wins", std::nullopt, std::nullopt, {"CV Winner", "Other Candidates"},
                 {kBlue, kBlue, kBlue, kCrimson}, {"#ffcccc", kWhite, kWhite, kWhite}},
        KeysCase{"used_equals_winner", ModelKey::kriging(), ModelKey::kriging(), {"CV Winner", "Other Candidates"},
                 {kBlue, kBlue, kBlue, kCrimson}, {"#ffcccc", kWhite, kWhite, kWhite}},
        KeysCase{"override_poly2",
                 ModelKey::polynomial(2),
                 ModelKey::kriging(),
                 {"CV Winner", "Used (Override)", "Other Candidates"},
                 {kBlue, kOrange, kBlue, kCrimson},
                 {"#ffcccc", "#ffe0b2", kWhite, kWhite}},
        KeysCase{"used_only_defaults_winner_to_lowest",
                 ModelKey::polynomial(3),
                 std::nullopt,
                 {"CV Winner", "Used (Override)", "Other Candidates"},
                 {kBlue, kBlue, kOrange, kCrimson},
                 {"#ffcccc", kWhite, "#ffe0b2", kWhite}},
        KeysCase{"winner_given_is_not_the_lowest", std::nullopt, ModelKey::polynomial(1),
                 {"CV Winner", "Other Candidates"}, {kCrimson, kBlue, kBlue, kBlue},
                 {kWhite, kWhite, kWhite, "#ffcccc"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelSelection, TallBarsAreClippedWithAnArrow) {
  OrderedMap<ModelKey, double> scores;
  scores.insert_or_assign(ModelKey::polynomial(1), 7.3e-3);
  scores.insert_or_assign(ModelKey::polynomial(2), 1e-3);
  scores.insert_or_assign(ModelKey::polynomial(3), 5.9e-3);
  // Poly 2 is best. Poly 1 at 7.3 times the best passes the top of 6.0, while Poly 3 at 5.9 stays
  // inside.
  const Chart c = chart(scores);
  // The bar keeps its true height. Only the axis limit clips it.
  EXPECT_NEAR(c.bars->height[0], 7.3, 1e-12);
  const auto arrows = c.bars_panel->arrows();
  ASSERT_EQ(arrows.size(), 1u);
  const fig::Arrow& a = *arrows[0];
  // The arrow sits over bar 0 and points up from 5.6 to the top of 6.0.
  EXPECT_DOUBLE_EQ(a.x_tail, 0.0);
  EXPECT_DOUBLE_EQ(a.x_head, 0.0);
  EXPECT_DOUBLE_EQ(a.y_tail, 5.6);
  EXPECT_DOUBLE_EQ(a.y_head, 6.0);
  EXPECT_EQ(a.facecolor.hex(), "#000000");
  EXPECT_DOUBLE_EQ(a.shaft_width, 2.0);
  EXPECT_DOUBLE_EQ(a.head_width, 8.0);
  EXPECT_DOUBLE_EQ(a.shrink, 0.05);
  EXPECT_TRUE(c.bars_panel->texts().empty());
}

TEST(ModelSelection, ScoresAreWrittenWithOneDecimalAndEqualScoresKeepTheirOrder) {
  OrderedMap<ModelKey, double> scores;
  scores.insert_or_assign(ModelKey::polynomial(4), 3.21e-4);
  scores.insert_or_assign(ModelKey::kriging(), 3.21e-4);
  scores.insert_or_assign(ModelKey::polynomial(2), 3.21e-4);
  // With all three scores equal, the table keeps insertion order: Poly 4, Kriging, Poly 2.
  const Chart c = chart(scores);
  EXPECT_EQ(c.table->cell(1, 0).text, "Poly 4");
  EXPECT_EQ(c.table->cell(2, 0).text, "Kriging");
  EXPECT_EQ(c.table->cell(3, 0).text, "Poly 2");
  EXPECT_EQ(c.table->cell(1, 1).text, "3.2e-04");
  // Among equal bars the first in bar order (Poly 2) is the winner.
  EXPECT_EQ(bar_colours(c), (std::vector<std::string>{kCrimson, kBlue, kBlue}));
  // The winner, Poly 2, is last in the table, so the highlight sits on the third row.
  EXPECT_EQ(row_colours(c), (std::vector<std::string>{kWhite, kWhite, "#ffcccc"}));
}

TEST(ModelSelection, AZeroBestScoreMakesEveryOtherBarInfinitelyWorse) {
  OrderedMap<ModelKey, double> scores;
  scores.insert_or_assign(ModelKey::polynomial(1), 0.0);
  scores.insert_or_assign(ModelKey::polynomial(2), 1e-3);
  const Chart c = chart(scores);
  // A zero best score still gets a bar of height 1.0, the reference height.
  EXPECT_DOUBLE_EQ(c.bars->height[0], 1.0);
  // The other bar passes the 6.0 top, so one arrow is drawn.
  EXPECT_GT(c.bars->height[1], 6.0);
  EXPECT_EQ(c.bars_panel->arrows().size(), 1u);
  EXPECT_EQ(c.table->cell(1, 1).text, "0.0e+00");
}

TEST(ModelSelection, AnEmptyScoreMapIsRejected) {
  // An empty score map has no best model to scale by and is rejected.
  EXPECT_THROW((void)tessaron::pod::plot_model_selection({}), tessaron::InvalidArgument);
}
