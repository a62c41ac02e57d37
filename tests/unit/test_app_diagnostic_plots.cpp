// The diagnostics section's figures and tables: what each figure holds
// (artists, colours, labels, titles), the summary grid's cells and the
// inspector's badge, on small tables whose answers are worked out by hand.
#include "app/server/diagnostic_plots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "figure/figure.hpp"
#include <fmt/format.h>

#include "tessaron/base/format.hpp"
#include "tessaron/design/diagnostics.hpp"

namespace tessaron::app {
namespace {

namespace fig = tessaron::figure;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Value of a failing coverage row below, showing that the shaded gap is taken from the data and
// not from the report's number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets one column mix numbers, text and empty Cell() values in a brace list.
std::vector<Cell> cells(std::initializer_list<Cell> c) { return {c}; }

std::vector<Cell> numbers(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// A report with the given rows (Test, Variable, Metric, Value, Pass).
struct ReportRow {
  std::string test, variable, metric;
  double value;
  bool pass;
};
// Builds a report table with one row per ReportRow in the given order; Threshold holds the same
// text on every row.
DataTable report_of(const std::vector<ReportRow>& rows) {
  std::vector<Cell> test, variable, metric, value, threshold, pass;
  for (const auto& r : rows) {
    test.emplace_back(r.test);
    variable.emplace_back(r.variable);
    metric.emplace_back(r.metric);
    value.emplace_back(r.value);
    threshold.emplace_back("< 0.20");
    pass.emplace_back(r.pass);
  }
  return DataTable::from_columns({{"Test", test},
                                  {"Variable", variable},
                                  {"Metric", metric},
                                  {"Value", value},
                                  {"Threshold", threshold},
                                  {"Pass", pass}});
}

// Compares through Color::same_as against a colour parsed from a hex code or from a name such as
// white.
bool same_colour(const fig::Color& c, const char* hex) { return c.same_as(fig::Color(hex)); }

// Renders once to PNG (must succeed and give a PNG); with
// TESSARON_FIGURE_DUMP_DIR set, also keeps the file there for a look.
void render(const fig::Figure& figure, const std::string& name) {
  const auto png = figure.to_png();
  // A PNG starts with an 8-byte signature whose second byte is 'P', so a shorter or differently
  // headed buffer fails here; ASSERT only leaves this helper, not the calling test.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  // The file is written only when the variable is set; the name argument becomes the file stem in
  // that directory.
  if (const char* dir = std::getenv("TESSARON_FIGURE_DUMP_DIR")) {
    std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
}

// ---------------------------------------------------------------------------
// Selected columns and summary grid

TEST(AppSelectedColumns, InputsThenOutcomeOrEverything) {
  const DataTable data = DataTable::from_columns({{"a", cells({1})}, {"b", cells({2})}, {"y", cells({3})}});
  // Inputs keep the caller's order and the outcome is appended once unless already listed or
  // empty; with neither inputs nor outcome every column is returned in table order.
  EXPECT_THAT(selected_columns(data, {"b", "a"}, "y"), ElementsAre("b", "a", "y"));
  EXPECT_THAT(selected_columns(data, {"b", "y"}, "y"), ElementsAre("b", "y"));
  EXPECT_THAT(selected_columns(data, {"b"}, ""), ElementsAre("b"));
  EXPECT_THAT(selected_columns(data, {}, "y"), ElementsAre("y"));
  EXPECT_THAT(selected_columns(data, {}, ""), ElementsAre("a", "b", "y"));
}

TEST(AppSummaryTable, StatisticsFormattedAsTheGridShowsThem) {
  const DataTable data = DataTable::from_columns({
      {"a", numbers({1, 2, 3, 4})},
      {"text", cells({"x", "y", "z", "w"})},
      {"single", cells({Cell(), 7.5, Cell(), Cell()})},
      {"mixed", cells({"1.5", "abc", "2", Cell()})},
      {"big", numbers({12345.678, 0.000123456, -2, 1e10})},
  });
  // Rows follow the requested order, and a column missing from the table gets no row at all.
  const DataTable t = make_summary_table(data, {"mixed", "a", "absent", "text", "single", "big"});
  EXPECT_THAT(t.columns(),
              ElementsAre("Variable", "N (Total)", "N (Valid)", "Min", "Median", "Max", "Mean", "Std Dev"));
  ASSERT_EQ(t.n_rows(), 5u);  // the absent column has no row

  struct Expected {
    const char* variable;
    long long valid;
    std::vector<std::string> stats;  // Min, Median, Max, Mean, Std Dev
  };
  // mixed counts the texts 1.5 and 2 as numbers but not abc or the empty cell: N valid 2, median
  // 1.75, sample std dev 0.5/√2 = 0.3536; single has one value, so its sample std dev is nan; a
  // column with no numbers shows N/A.
  const std::vector<Expected> expected{
      {"mixed", 2, {"1.5", "1.75", "2", "1.75", "0.3536"}},
      {"a", 4, {"1", "2.5", "4", "2.5", "1.291"}},
      {"text", 0, {"N/A", "N/A", "N/A", "N/A", "N/A"}},
      {"single", 1, {"7.5", "7.5", "7.5", "7.5", "nan"}},
      // median of -2, 0.000123456, 12345.678, 1e10 = (0.000123456 + 12345.678) / 2
      {"big", 4, {"-2", "6173", "1e+10", "2.5e+09", "5e+09"}},
  };
  // Statistics are compared as text, so the grid holds formatted strings of about four significant
  // digits, as 6172.84 shown as 6173.
  const char* stat_cols[] = {"Min", "Median", "Max", "Mean", "Std Dev"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].variable);
    EXPECT_EQ(t.at(i, "Variable"), Cell(expected[i].variable));
    // N (Total) counts every row, empty cells included, and is stored as an integer cell.
    EXPECT_TRUE(t.at(i, "N (Total)").is_integer());
    EXPECT_EQ(t.at(i, "N (Total)"), Cell(4));
    EXPECT_TRUE(t.at(i, "N (Valid)").is_integer());
    EXPECT_EQ(t.at(i, "N (Valid)").as_int(), expected[i].valid);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(t.at(i, stat_cols[k]), Cell(expected[i].stats[k])) << stat_cols[k];
  }
}

// ---------------------------------------------------------------------------
// Badge

TEST(AppVariableBadge, PassedFailedOrNothing) {
  const DataTable report = report_of({
      {"Input Coverage", "a", "Max Gap Ratio", 0.1, true},
      {"Input Coverage", "b", "Max Gap Ratio", 0.5, false},
      {"Model Fit (CV)", "y", "Mean R2 Score", 0.3, false},
      {"Bootstrap Convergence", "y", "Avg CV (Rel Std Dev)", 0.4, false},
      {"Bootstrap Convergence", "y", "Max CV (Rel Std Dev)", 0.9, false},
  });
  // A variable whose rows all pass is kPassed with no failed tests; failed_tests lists each
  // failing test name once in report order, and a variable without rows, or an empty report, is
  // kNone.
  const auto a = make_variable_badge(report, "a");
  EXPECT_EQ(a.kind, VariableBadge::Kind::kPassed);
  EXPECT_THAT(a.failed_tests, IsEmpty());

  const auto b = make_variable_badge(report, "b");
  EXPECT_EQ(b.kind, VariableBadge::Kind::kFailed);
  EXPECT_THAT(b.failed_tests, ElementsAre("Input Coverage"));

  const auto y = make_variable_badge(report, "y");
  EXPECT_EQ(y.kind, VariableBadge::Kind::kFailed);
  EXPECT_THAT(y.failed_tests, ElementsAre("Model Fit (CV)", "Bootstrap Convergence"));

  EXPECT_EQ(make_variable_badge(report, "zzz").kind, VariableBadge::Kind::kNone);
  EXPECT_EQ(make_variable_badge(DataTable(), "a").kind, VariableBadge::Kind::kNone);
}

TEST(AppVariableBadge, OneFailingBootstrapRowNamesTheTestOnce) {
  const DataTable report = report_of({
      {"Model Fit (CV)", "y", "Mean R2 Score", 0.9, true},
      {"Bootstrap Convergence", "y", "Avg CV (Rel Std Dev)", 0.01, true},
      {"Bootstrap Convergence", "y", "Max CV (Rel Std Dev)", 0.9, false},
  });
  // One failing row among passing rows of the same test is enough, and the test is still named
  // once.
  const auto y = make_variable_badge(report, "y");
  EXPECT_EQ(y.kind, VariableBadge::Kind::kFailed);
  EXPECT_THAT(y.failed_tests, ElementsAre("Bootstrap Convergence"));
}

// ---------------------------------------------------------------------------
// Variable plot

TEST(AppVariablePlot, DistributionHistogramKdeAndLabels) {
  const DataTable data = DataTable::from_columns({{"x", numbers({0, 1, 2, 3, 4})}, {"y", numbers({1, 2, 3, 4, 5})}});
  // An empty report gives no coverage verdict, so no gap band is drawn.
  const auto figure = make_variable_plot(data, "x", "Distribution", "y", DataTable());
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->width(), 8.0);
  EXPECT_EQ(figure->height(), 4.0);
  ASSERT_EQ(figure->axes().size(), 1u);
  const fig::Axes& ax = *figure->axes()[0];

  ASSERT_EQ(ax.bars().size(), 1u);
  const fig::Bars& bars = *ax.bars()[0];
  // 25 bins over the range 0..4, each 4/25 wide, with heights scaled so that the bars' total area
  // is 1.
  EXPECT_EQ(bars.size(), 25u);
  EXPECT_TRUE(same_colour(bars.facecolors[0], "#1f77b4"));
  EXPECT_DOUBLE_EQ(bars.alpha, 0.65);
  ASSERT_TRUE(bars.edgecolor);
  EXPECT_TRUE(same_colour(*bars.edgecolor, "white"));
  EXPECT_EQ(bars.label, "Distribution");
  double area = 0.0;
  for (std::size_t i = 0; i < bars.size(); ++i) area += bars.height[i] * bars.width[i];
  EXPECT_NEAR(area, 1.0, 1e-12);  // a density
  EXPECT_NEAR(bars.width[0], 4.0 / 25, 1e-12);

  ASSERT_EQ(ax.lines().size(), 1u);
  const fig::Line2D& kde = *ax.lines()[0];
  EXPECT_EQ(kde.label, "KDE");
  EXPECT_TRUE(same_colour(kde.color, "#006abc"));
  EXPECT_DOUBLE_EQ(kde.linewidth, 2.0);
  // The KDE is sampled at 200 points from the data's min to max; the data are symmetric about 2,
  // so both ends have the same density.
  ASSERT_EQ(kde.x.size(), 200u);
  EXPECT_DOUBLE_EQ(kde.x.front(), 0.0);
  EXPECT_DOUBLE_EQ(kde.x.back(), 4.0);
  // Scott's rule: h = stdev * 5^(-1/5) = 1.145977...; density values worked out separately.
  EXPECT_NEAR(kde.y.front(), 0.13480721239851623, 1e-12);
  EXPECT_NEAR(kde.y.back(), 0.13480721239851623, 1e-12);
  EXPECT_THAT(ax.spans(), IsEmpty());

  EXPECT_EQ(ax.title(), "Distribution of 'x'");
  EXPECT_EQ(ax.xlabel(), "x");
  EXPECT_EQ(ax.ylabel(), "Density");
  ASSERT_NE(ax.legend_ptr(), nullptr);
  EXPECT_EQ(ax.legend_ptr()->options().fontsize, 8.0);
  EXPECT_EQ(ax.legend_ptr()->options().loc, "best");
  // Legend labels follow drawing order: histogram first, then KDE.
  EXPECT_THAT(ax.legend_ptr()->labels(), ElementsAre("Distribution", "KDE"));
  EXPECT_TRUE(ax.xaxis().major_grid.visible);
  EXPECT_DOUBLE_EQ(ax.xaxis().major_grid.alpha, 0.3);
  EXPECT_DOUBLE_EQ(ax.yaxis().major_grid.alpha, 0.3);
  render(*figure, "variable_distribution");
}

TEST(AppVariablePlot, KdeNeedsMoreThanThreeValuesAndSpread) {
  const DataTable few = DataTable::from_columns({{"x", numbers({1, 2, 4})}});
  // Three values are too few for a KDE, and five equal values have no spread; both keep the
  // histogram but draw no curve.
  EXPECT_THAT(make_variable_plot(few, "x", "Distribution", "", DataTable())->axes()[0]->lines(), IsEmpty());
  const DataTable constant = DataTable::from_columns({{"x", numbers({2, 2, 2, 2, 2})}});
  const auto figure = make_variable_plot(constant, "x", "Distribution", "", DataTable());
  EXPECT_THAT(figure->axes()[0]->lines(), IsEmpty());
  EXPECT_EQ(figure->axes()[0]->bars().size(), 1u);
  render(*figure, "variable_constant");
}

TEST(AppVariablePlot, FailedCoverageShadesTheLowestOfEqualLargestGaps) {
  // Gaps 1, 2, 1, 2 (the missing cell is dropped): the band covers 1..3.
  const DataTable data = DataTable::from_columns({{"x", cells({0, 1, 3, Cell(), 4, 6})}});
  // A failing Input Coverage row for x brings the band, the passing row below brings none; of the
  // two 2-wide gaps the band takes the lower one.
  const DataTable failed = report_of({{"Input Coverage", "x", "Max Gap Ratio", kNaN, false}});
  const auto figure = make_variable_plot(data, "x", "Distribution", "", failed);
  const fig::Axes& ax = *figure->axes()[0];
  ASSERT_EQ(ax.spans().size(), 1u);
  const fig::Span& band = *ax.spans()[0];
  EXPECT_TRUE(band.vertical);
  EXPECT_EQ(band.lo, 1.0);
  EXPECT_EQ(band.hi, 3.0);
  EXPECT_TRUE(same_colour(band.facecolor, "#d13438"));
  EXPECT_DOUBLE_EQ(band.alpha, 0.15);
  // Band ends print without trailing zeros and are joined by an en dash.
  EXPECT_EQ(band.label, "Coverage Gap (1 \u2013 3)");
  render(*figure, "variable_gap");

  const DataTable passed = report_of({{"Input Coverage", "x", "Max Gap Ratio", 0.1, true}});
  EXPECT_THAT(make_variable_plot(data, "x", "Distribution", "", passed)->axes()[0]->spans(), IsEmpty());
}

TEST(AppVariablePlot, AgainstOutcomeScatterTrendAndBand) {
  // y = 2x + 1 exactly (the row with a missing outcome is no point).
  const DataTable data = DataTable::from_columns({{"x", cells({0.0, 1.0, 2.0, 4.0, 10.0, 5.0})},
                                                  {"y", cells({1.0, 3.0, 5.0, 9.0, 21.0, Cell()})}});
  const DataTable report = report_of({{"Input Coverage", "x", "Max Gap Ratio", 0.6, false}});
  const auto figure = make_variable_plot(data, "x", "vs Outcome", "y", report);
  const fig::Axes& ax = *figure->axes()[0];
  ASSERT_EQ(ax.scatters().size(), 1u);
  const fig::Scatter& s = *ax.scatters()[0];
  // The row with a missing outcome is not plotted, so x = 5 has no point.
  EXPECT_THAT(s.x, ElementsAre(0, 1, 2, 4, 10));
  EXPECT_THAT(s.y, ElementsAre(1, 3, 5, 9, 21));
  EXPECT_DOUBLE_EQ(s.alpha, 0.55);
  EXPECT_THAT(s.sizes, ElementsAre(25.0));
  EXPECT_TRUE(same_colour(s.colors[0], "#1f77b4"));
  EXPECT_EQ(s.label, "Data");

  ASSERT_EQ(ax.lines().size(), 1u);
  const fig::Line2D& trend = *ax.lines()[0];
  EXPECT_EQ(trend.label, "Linear Trend");
  EXPECT_EQ(trend.linestyle, fig::LineStyle::Dashed);
  EXPECT_DOUBLE_EQ(trend.linewidth, 1.5);
  EXPECT_TRUE(same_colour(trend.color, "#d13438"));
  // The trend is sampled at 100 points from the smallest to the largest plotted x, and on exact
  // data hits 1 and 21 at the ends.
  ASSERT_EQ(trend.x.size(), 100u);
  EXPECT_DOUBLE_EQ(trend.x.front(), 0.0);
  EXPECT_DOUBLE_EQ(trend.x.back(), 10.0);
  EXPECT_NEAR(trend.y.front(), 1.0, 1e-12);
  EXPECT_NEAR(trend.y.back(), 21.0, 1e-12);

  // Largest gap of x's own non-missing values (5 included): 5..10.
  ASSERT_EQ(ax.spans().size(), 1u);
  EXPECT_EQ(ax.spans()[0]->lo, 5.0);
  EXPECT_EQ(ax.spans()[0]->hi, 10.0);
  // The same kind of gap band is fainter here (0.12) than in the distribution view (0.15).
  EXPECT_DOUBLE_EQ(ax.spans()[0]->alpha, 0.12);
  EXPECT_EQ(ax.spans()[0]->label, "Coverage Gap (5 \u2013 10)");

  // Two spaces sit on each side of vs in the title.
  EXPECT_EQ(ax.title(), "'x'  vs  'y'");
  EXPECT_EQ(ax.xlabel(), "x");
  EXPECT_EQ(ax.ylabel(), "y");
  EXPECT_THAT(ax.legend_ptr()->labels(), ElementsAre("Data", "Linear Trend", "Coverage Gap (5 \u2013 10)"));
  render(*figure, "variable_vs_outcome");
}

TEST(AppVariablePlot, OutcomeWithVsOutcomeShowsItsDistribution) {
  const DataTable data = DataTable::from_columns({{"x", numbers({0, 1, 2, 3})}, {"y", numbers({5, 6, 7, 9})}});
  // Asking for the outcome against itself falls back to the distribution view, with bars and no
  // scatter.
  const auto figure = make_variable_plot(data, "y", "vs Outcome", "y", DataTable());
  const fig::Axes& ax = *figure->axes()[0];
  EXPECT_EQ(ax.title(), "Distribution of 'y'");
  EXPECT_EQ(ax.bars().size(), 1u);
  EXPECT_THAT(ax.scatters(), IsEmpty());
}

TEST(AppVariablePlot, UnconfiguredOutcomeOnlySaysSo) {
  const DataTable data = DataTable::from_columns({{"x", numbers({0, 1, 2, 3})}});
  // An empty outcome name and one missing from the table both give a figure whose only artist is a
  // grey note centred in axes coordinates, with no title or legend.
  for (const std::string outcome : {"", "gone"}) {
    const auto figure = make_variable_plot(data, "x", "vs Outcome", outcome, DataTable());
    ASSERT_TRUE(figure);
    const fig::Axes& ax = *figure->axes()[0];
    ASSERT_EQ(ax.artists().size(), 1u);
    ASSERT_EQ(ax.texts().size(), 1u);
    const fig::Text& t = *ax.texts()[0];
    EXPECT_EQ(t.text, "Outcome column not configured");
    EXPECT_EQ(t.coords, fig::Coords::Axes);
    EXPECT_EQ(t.x, 0.5);
    EXPECT_EQ(t.y, 0.5);
    EXPECT_EQ(t.ha, fig::HAlign::Center);
    EXPECT_EQ(t.va, fig::VAlign::Center);
    EXPECT_EQ(t.font.size_pt, 12.0);
    EXPECT_TRUE(same_colour(t.color, "#605e5c"));
    EXPECT_EQ(ax.legend_ptr(), nullptr);
    EXPECT_TRUE(ax.title().empty());
  }
}

TEST(AppVariablePlot, NothingForAnAbsentColumnOrUnknownPlotType) {
  const DataTable data = DataTable::from_columns({{"x", numbers({0, 1, 2, 3})}});
  // No figure for an absent column, an empty table or an empty plot type.
  EXPECT_EQ(make_variable_plot(data, "nope", "Distribution", "", DataTable()), nullptr);
  EXPECT_EQ(make_variable_plot(DataTable(), "x", "Distribution", "", DataTable()), nullptr);
  EXPECT_EQ(make_variable_plot(data, "x", "", "", DataTable()), nullptr);
}

TEST(AppVariablePlot, TextOnlyColumnDrawsANoteInsteadOfAHistogram) {
  // With no numeric value there is nothing to bin, so a note replaces the histogram.
  const DataTable data = DataTable::from_columns({{"t", cells({"a", "b", "c"})}});
  const auto figure = make_variable_plot(data, "t", "Distribution", "", DataTable());
  ASSERT_TRUE(figure);
  EXPECT_THAT(figure->axes()[0]->bars(), IsEmpty());
  ASSERT_EQ(figure->axes()[0]->texts().size(), 1u);
  EXPECT_EQ(figure->axes()[0]->texts()[0]->text, "No numeric values in 't'");
  render(*figure, "variable_text_only");
}

// ---------------------------------------------------------------------------
// Coverage overview

DataTable even_columns(int n_cols, int n_rows) {
  // Column c is named by the letter 'a' + c and holds i·(c + 1) for i = 0..n_rows-1, so every gap
  // in a column is equal and coverage passes.
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (int c = 0; c < n_cols; ++c) {
    std::vector<double> v;
    for (int i = 0; i < n_rows; ++i) v.push_back(i * (c + 1));
    cols.emplace_back(std::string(1, static_cast<char>('a' + c)), v);
  }
  return DataTable::from_numeric_columns(cols);
}

TEST(AppCoverageOverview, GridOfThreeColumnsWithHiddenRest) {
  struct Case {
    int inputs;
    double width, height;
    int panels, visible;
  };
  // Panels lie on a grid of min(inputs, 3) columns, 5 wide per column and 3 high per row; the last
  // row is padded with hidden axes, so 4 inputs give 6 panels with 4 visible and 7 give 9 with 7.
  for (const Case& c : {Case{1, 5, 3, 1, 1}, Case{2, 10, 3, 2, 2}, Case{3, 15, 3, 3, 3}, Case{4, 15, 6, 6, 4},
                        Case{7, 15, 9, 9, 7}}) {
    SCOPED_TRACE(c.inputs);
    const DataTable data = even_columns(c.inputs + 1, 12);
    std::vector<std::string> inputs(data.columns().begin(), data.columns().begin() + c.inputs);
    // The table's last column is passed as the outcome, leaving the first inputs columns as
    // inputs.
    const auto figure = make_coverage_overview(data, inputs, data.columns().back(), 0.2);
    ASSERT_TRUE(figure);
    EXPECT_EQ(figure->width(), c.width);
    EXPECT_EQ(figure->height(), c.height);
    ASSERT_EQ(static_cast<int>(figure->axes().size()), c.panels);
    for (int i = 0; i < c.panels; ++i) {
      const fig::Axes& ax = *figure->axes()[static_cast<std::size_t>(i)];
      EXPECT_EQ(ax.visible(), i < c.visible);
      EXPECT_EQ(ax.place().row, i / std::min(c.inputs, 3));
      EXPECT_EQ(ax.place().col, i % std::min(c.inputs, 3));
      if (i < c.visible) EXPECT_EQ(ax.title(), inputs[static_cast<std::size_t>(i)] + "  \u2713");
    }
    if (c.inputs == 4) render(*figure, "coverage_4");
  }
}

TEST(AppCoverageOverview, PassingAndFailingPanels) {
  // a: 0..11 evenly (ratio 1/11) passes; b: 0, 1, 2, 3, 10 (ratio 0.7) fails.
  const DataTable data = DataTable::from_columns({{"a", numbers({0, 1, 2, 3, 4})}, {"b", numbers({0, 1, 2, 3, 10})},
                                                  {"y", numbers({1, 2, 3, 4, 5})}});
  // With threshold 0.3 and the ratio taken as largest gap over range, a gives 1/4 = 0.25 and
  // passes, b gives 7/10 = 0.7 and fails.
  const auto figure = make_coverage_overview(data, {"a", "b"}, "y", 0.3);
  const fig::Axes& ok = *figure->axes()[0];
  const fig::Axes& bad = *figure->axes()[1];

  ASSERT_EQ(ok.bars().size(), 1u);
  EXPECT_EQ(ok.bars()[0]->size(), 20u);
  EXPECT_TRUE(same_colour(ok.bars()[0]->facecolors[0], "#107c10"));
  EXPECT_DOUBLE_EQ(ok.bars()[0]->alpha, 0.55);
  EXPECT_TRUE(same_colour(*ok.bars()[0]->edgecolor, "white"));
  double count = 0;
  for (double h : ok.bars()[0]->height) count += h;
  // These panels show counts: the 20 bar heights sum to the 5 rows.
  EXPECT_EQ(count, 5.0);  // counts, not densities
  EXPECT_EQ(ok.title(), "a  \u2713");
  EXPECT_TRUE(same_colour(ok.title_options().color, "#107c10"));
  EXPECT_TRUE(ok.title_options().bold);
  EXPECT_EQ(ok.title_options().fontsize, 10.0);
  EXPECT_EQ(ok.ylabel(), "Count");
  EXPECT_EQ(ok.yaxis().label_options.fontsize, 9.0);
  EXPECT_DOUBLE_EQ(ok.xaxis().major_grid.alpha, 0.3);
  EXPECT_THAT(ok.spans(), IsEmpty());
  // A passing panel has neither band nor legend; only a failing one gets both.
  EXPECT_EQ(ok.legend_ptr(), nullptr);

  EXPECT_TRUE(same_colour(bad.bars()[0]->facecolors[0], "#d13438"));
  EXPECT_EQ(bad.title(), "b  \u2717");
  EXPECT_TRUE(same_colour(bad.title_options().color, "#d13438"));
  ASSERT_EQ(bad.spans().size(), 1u);
  // The band spans b's largest gap, 3 to 10, labelled with the ratio to two decimals.
  EXPECT_EQ(bad.spans()[0]->lo, 3.0);
  EXPECT_EQ(bad.spans()[0]->hi, 10.0);
  EXPECT_TRUE(same_colour(bad.spans()[0]->facecolor, "#ffb900"));
  EXPECT_DOUBLE_EQ(bad.spans()[0]->alpha, 0.4);
  EXPECT_EQ(bad.spans()[0]->label, "Gap ratio: 0.70");
  ASSERT_NE(bad.legend_ptr(), nullptr);
  EXPECT_EQ(bad.legend_ptr()->options().loc, "upper right");
  EXPECT_EQ(bad.legend_ptr()->options().fontsize, 7.0);
  render(*figure, "coverage_pass_fail");
}

TEST(AppCoverageOverview, MissingCellFailsWithNanRatio) {
  const DataTable data =
      DataTable::from_columns({{"a", cells({0.0, 1.0, Cell(), 2.0, 6.0})}, {"y", numbers({1, 2, 3, 4, 5})}});
  // The empty cell makes the ratio nan and the verdict fail, yet the band still covers the largest
  // gap of the remaining values 0, 1, 2, 6, which is 2..6.
  const auto figure = make_coverage_overview(data, {"a"}, "y", 0.2);
  ASSERT_EQ(figure->axes().size(), 1u);
  const fig::Axes& ax = *figure->axes()[0];
  EXPECT_EQ(ax.title(), "a  \u2717");
  ASSERT_EQ(ax.spans().size(), 1u);
  EXPECT_EQ(ax.spans()[0]->lo, 2.0);
  EXPECT_EQ(ax.spans()[0]->hi, 6.0);
  EXPECT_EQ(ax.spans()[0]->label, "Gap ratio: nan");
  render(*figure, "coverage_missing");
}

TEST(AppCoverageOverview, UnreadableThresholdMeansPointTwo) {
  // Ratio 0.25: fails at 0.2, passes at 0.3.
  const DataTable data = DataTable::from_columns({{"a", numbers({0, 1, 2, 3, 4, 5, 6, 8})}, {"y", numbers({1, 2, 3, 4, 5, 6, 7, 8})}});
  // std::nullopt falls back to 0.2 as the threshold.
  EXPECT_EQ(make_coverage_overview(data, {"a"}, "y", std::nullopt)->axes()[0]->title(), "a  \u2717");
  EXPECT_EQ(make_coverage_overview(data, {"a"}, "y", 0.3)->axes()[0]->title(), "a  \u2713");
}

TEST(AppCoverageOverview, WithoutSelectedInputsEveryOtherColumn) {
  const DataTable data = even_columns(3, 12);  // a, b, c
  // With no inputs every column but the outcome b is drawn, in table order.
  const auto figure = make_coverage_overview(data, {}, "b", 0.2);
  ASSERT_EQ(figure->axes().size(), 2u);
  EXPECT_EQ(figure->axes()[0]->title(), "a  \u2713");
  EXPECT_EQ(figure->axes()[1]->title(), "c  \u2713");
  // Absent inputs are skipped; none left means nothing to draw.
  EXPECT_EQ(make_coverage_overview(data, {"zz", "c"}, "b", 0.2)->axes().size(), 1u);
  EXPECT_EQ(make_coverage_overview(data, {"zz"}, "b", 0.2), nullptr);
}

TEST(AppCoverageOverview, FailedComputationDrawsEveryInputAsPassing) {
  // A text cell cannot be ordered: the coverage test throws, so nothing fails.
  const DataTable data = DataTable::from_columns(
      {{"a", numbers({0, 1, 2, 10})}, {"t", cells({"x", "1", "2", "3"})}, {"y", numbers({1, 2, 3, 4})}});
  // Because the check throws, even a, whose largest gap 8 over range 10 gives 0.8, is drawn as
  // passing without a band.
  const auto figure = make_coverage_overview(data, {"a", "t"}, "y", 0.2);
  EXPECT_EQ(figure->axes()[0]->title(), "a  \u2713");
  EXPECT_THAT(figure->axes()[0]->spans(), IsEmpty());
  EXPECT_EQ(figure->axes()[1]->title(), "t  \u2713");
}

// ---------------------------------------------------------------------------
// Outcome overview

// 40 rows of two inputs and an outcome with a little deterministic noise.
DataTable study_data(int rows = 40) {
  // a rises evenly from 1 to 5, b scatters over 0..10 through the fractional part of 0.618034·i,
  // and y mixes a linear part, the 0.5·a·b interaction and a sin(7i) wobble of size 0.8.
  std::vector<double> a, b, y;
  for (int i = 0; i < rows; ++i) {
    const double u = i / static_cast<double>(rows - 1);
    const double v = std::fmod(i * 0.618034, 1.0);
    a.push_back(1.0 + 4.0 * u);
    b.push_back(10.0 * v);
    y.push_back(2.0 + 3.0 * a.back() + 0.5 * b.back() * a.back() + 0.8 * std::sin(7.0 * i));
  }
  return DataTable::from_numeric_columns({{"a", a}, {"b", b}, {"y", y}});
}

TEST(AppOutcomeOverview, PanelsTitlesAndNotes) {
  const DataTable data = study_data();
  const DataTable report = diagnostics::sample_sufficiency(data, {"a", "b"}, "y");
  // The last three arguments are the R² threshold and the average and maximum CV thresholds, as
  // the notes and threshold lines below show.
  const auto figure = make_outcome_overview(data, {"a", "b"}, "y", report, 0.5, 0.15, 0.3);
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->width(), 12.0);
  EXPECT_EQ(figure->height(), 5.0);
  ASSERT_EQ(figure->axes().size(), 2u);
  const fig::Axes& left = *figure->axes()[0];
  const fig::Axes& right = *figure->axes()[1];
  EXPECT_EQ(left.place().col, 0);
  EXPECT_EQ(right.place().col, 1);

  // Report rows 2, 3 and 4 hold the CV R², the average CV and the maximum CV, as this test reads
  // them from sample_sufficiency's report.
  const double r2 = report.at(2, "Value").as_double();
  ASSERT_TRUE(report.at(2, "Pass").as_bool());
  EXPECT_EQ(left.title(), "Model Fit (CV R\u00b2)  \u2014  \u2713 Pass");
  EXPECT_TRUE(same_colour(left.title_options().color, "#107c10"));
  EXPECT_TRUE(left.title_options().bold);
  EXPECT_EQ(left.xlabel(), "Actual  'y'");
  EXPECT_EQ(left.ylabel(), "Predicted  'y'");
  EXPECT_EQ(left.xaxis().label_options.fontsize, 9.0);
  ASSERT_EQ(left.scatters().size(), 1u);
  const fig::Scatter& s = *left.scatters()[0];
  EXPECT_EQ(s.label, "Simulations");
  EXPECT_EQ(s.x, data.numbers("y"));
  // Points are drawn above the diagonal.
  EXPECT_GT(s.zorder, left.lines()[0]->zorder);
  const fig::Line2D& diag = *left.lines()[0];
  EXPECT_EQ(diag.label, "Perfect Fit");
  EXPECT_EQ(diag.linestyle, fig::LineStyle::Dashed);
  double lo = 1e300, hi = -1e300;
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    lo = std::min({lo, s.x[i], s.y[i]});
    hi = std::max({hi, s.x[i], s.y[i]});
  }
  // The diagonal spans the joint range of actual and predicted values, widened by 5% of that range
  // at each end.
  EXPECT_DOUBLE_EQ(diag.x.front(), lo - 0.05 * (hi - lo));
  EXPECT_DOUBLE_EQ(diag.y.back(), hi + 0.05 * (hi - lo));
  ASSERT_EQ(left.texts().size(), 1u);
  const fig::Text& note = *left.texts()[0];
  // The note shows R² to three decimals and the threshold to two, in a rounded box edged in the
  // verdict colour.
  EXPECT_EQ(note.text, fmt::format("CV R\u00b2 = {:.3f}\nThreshold > 0.50", r2));
  EXPECT_EQ(note.coords, fig::Coords::Axes);
  EXPECT_EQ(note.x, 0.05);
  EXPECT_EQ(note.y, 0.95);
  EXPECT_EQ(note.ha, fig::HAlign::Left);
  EXPECT_EQ(note.va, fig::VAlign::Top);
  ASSERT_TRUE(note.box);
  EXPECT_DOUBLE_EQ(note.box->pad, 0.4);
  EXPECT_DOUBLE_EQ(note.box->alpha, 0.9);
  EXPECT_TRUE(note.box->rounded);
  EXPECT_TRUE(same_colour(note.box->edgecolor, "#107c10"));
  EXPECT_EQ(left.legend_ptr()->options().fontsize, 8.0);
  EXPECT_THAT(left.legend_ptr()->labels(), ElementsAre("Simulations", "Perfect Fit"));

  EXPECT_THAT(right.legend_ptr()->labels(),
              ElementsAre("Running Avg CV", "Running Max CV", "Avg Threshold (0.15)", "Max Threshold (0.30)"));
  const auto lines = right.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(same_colour(lines[0]->color, "#006abc"));
  EXPECT_EQ(lines[1]->linestyle, fig::LineStyle::Dotted);
  EXPECT_DOUBLE_EQ(lines[1]->alpha, 0.75);
  EXPECT_TRUE(same_colour(lines[2]->color, "#107c10"));
  EXPECT_TRUE(same_colour(lines[3]->color, "#ffb900"));
  // The dotted maximum trace and the two threshold lines follow the average trace; the shaded band
  // runs from 0 up to the average threshold.
  EXPECT_DOUBLE_EQ(lines[2]->y[0], 0.15);
  EXPECT_DOUBLE_EQ(lines[3]->y[0], 0.3);
  ASSERT_EQ(right.spans().size(), 1u);
  EXPECT_FALSE(right.spans()[0]->vertical);
  EXPECT_EQ(right.spans()[0]->lo, 0.0);
  EXPECT_EQ(right.spans()[0]->hi, 0.15);
  EXPECT_DOUBLE_EQ(right.spans()[0]->alpha, 0.04);
  // The x axis covers bootstrap iterations 1 to 100 and the y axis starts at 0.
  EXPECT_EQ(right.get_xlim(), (std::pair{1.0, 100.0}));
  EXPECT_EQ(right.get_ylim().first, 0.0);
  EXPECT_EQ(right.xlabel(), "Bootstrap Iteration");
  EXPECT_EQ(right.ylabel(), "Relative Std Dev (CV)");
  const auto& legend = right.legend_ptr()->options();
  EXPECT_EQ(legend.loc, "upper right");
  ASSERT_TRUE(legend.bbox_to_anchor);
  EXPECT_EQ(legend.bbox_to_anchor->x, 0.97);
  EXPECT_EQ(legend.bbox_to_anchor->y, 0.70);
  ASSERT_EQ(right.texts().size(), 1u);
  // The note shows the report's (rounded) values.
  const double avg = report.at(3, "Value").as_double(), mx = report.at(4, "Value").as_double();
  EXPECT_EQ(right.texts()[0]->text, fmt::format("Final Avg CV = {:.3f}  (< 0.15)\nFinal Max CV = {:.3f}  (< 0.30)", avg, mx));
  EXPECT_EQ(right.texts()[0]->x, 0.97);
  EXPECT_EQ(right.texts()[0]->ha, fig::HAlign::Right);
  render(*figure, "outcome_overview");
}

TEST(AppOutcomeOverview, TraceEndsAtTheUnroundedBootstrapMetrics) {
  DataTable data = study_data();
  // Incomplete and unreadable rows are dropped as the study's validation does.
  DataTable extra = DataTable::from_columns({{"a", cells({Cell(), "2.5"})}, {"b", cells({1.0, "x"})},
                                             {"y", cells({3.0, 4.0})}});
  // The appended row with a missing a and the row with text x in b are dropped before the trace is
  // computed.
  data = data.append(extra);
  const auto figure = make_outcome_overview(data, {"a", "b"}, "y", report_of({{"Model Fit (CV)", "y", "", 0.9, true}}),
                                            0.5, 0.15, 0.3);
  const auto lines = figure->axes()[1]->lines();
  const fig::Line2D& avg = *lines[0];
  const fig::Line2D& mx = *lines[1];
  ASSERT_EQ(avg.x.size(), 100u);
  EXPECT_EQ(avg.x.front(), 1.0);
  EXPECT_EQ(avg.x.back(), 100.0);
  // With one resample there is no spread, so both traces start at 0; the maximum trace ends at or
  // above the average.
  EXPECT_EQ(avg.y.front(), 0.0);  // one resample has no spread
  EXPECT_EQ(mx.y.front(), 0.0);
  EXPECT_GT(avg.y.back(), 0.0);
  EXPECT_GE(mx.y.back(), avg.y.back());

  // The test's verdict is strict on the unrounded metric: a threshold equal
  // to the trace's last value fails, the next number above it passes.
  const DataTable clean = study_data();
  auto verdict = [&](double avg_threshold, double max_threshold) {
    const auto rec = diagnostics::_check_bootstrap_convergence(
        clean, {"a", "b"}, "y", {.n_bootstraps = 100, .max_avg_cv = avg_threshold, .max_max_cv = max_threshold});
    return std::pair{rec.avg_converged, rec.max_converged};
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The verdict needs the metric strictly below its threshold: equal fails, the next representable
  // double above passes.
  EXPECT_EQ(verdict(avg.y.back(), mx.y.back()), (std::pair{false, false}));
  EXPECT_EQ(verdict(std::nextafter(avg.y.back(), inf), std::nextafter(mx.y.back(), inf)), (std::pair{true, true}));
  const auto rec = diagnostics::_check_bootstrap_convergence(clean, {"a", "b"}, "y");
  // The report's values are the trace's last values rounded half-even to 4 decimals, which is why
  // the note shows rounded figures.
  EXPECT_EQ(rec.avg_relative_width, round_half_even(avg.y.back(), 4));
  EXPECT_EQ(rec.max_relative_width, round_half_even(mx.y.back(), 4));
}

TEST(AppOutcomeOverview, FailedTestsAndUnreadableThresholds) {
  const DataTable data = study_data(12);
  const DataTable report = report_of({
      {"Model Fit (CV)", "y", "Mean R2 Score", 0.12345, false},
      {"Bootstrap Convergence", "y", "Avg CV (Rel Std Dev)", 0.2, true},
      {"Bootstrap Convergence", "y", "Max CV (Rel Std Dev)", 0.5, false},
  });
  // With every threshold unknown the notes carry none, the right panel has only its two traces and
  // no band, and titles follow the report's Pass flags.
  const auto figure = make_outcome_overview(data, {"a", "b"}, "y", report, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(figure);
  const fig::Axes& left = *figure->axes()[0];
  const fig::Axes& right = *figure->axes()[1];
  EXPECT_EQ(left.title(), "Model Fit (CV R\u00b2)  \u2014  \u2717 Fail");
  EXPECT_TRUE(same_colour(left.title_options().color, "#d13438"));
  EXPECT_EQ(left.texts()[0]->text, "CV R\u00b2 = 0.123");
  EXPECT_TRUE(same_colour(left.texts()[0]->box->edgecolor, "#d13438"));
  // One failing bootstrap row is enough to fail the right panel although the average row passed.
  EXPECT_EQ(right.title(), "Bootstrap Convergence  \u2014  \u2717 Fail");
  EXPECT_EQ(right.lines().size(), 2u);  // no threshold lines
  EXPECT_THAT(right.spans(), IsEmpty());
  EXPECT_EQ(right.texts()[0]->text, "Final Avg CV = 0.200\nFinal Max CV = 0.500");
  render(*figure, "outcome_overview_failed");
}

TEST(AppOutcomeOverview, WithoutReportRowsNoNotesAndPassingTitles) {
  const DataTable data = study_data(12);
  const DataTable report = report_of({{"Input Coverage", "a", "Max Gap Ratio", 0.1, true}});
  // A report without Model Fit or Bootstrap Convergence rows gives no notes, and both titles
  // default to Pass.
  const auto figure = make_outcome_overview(data, {"a", "b"}, "y", report, 0.5, 0.15, 0.3);
  ASSERT_TRUE(figure);
  EXPECT_THAT(figure->axes()[0]->texts(), IsEmpty());
  EXPECT_THAT(figure->axes()[1]->texts(), IsEmpty());
  EXPECT_EQ(figure->axes()[0]->title(), "Model Fit (CV R\u00b2)  \u2014  \u2713 Pass");
  EXPECT_EQ(figure->axes()[1]->title(), "Bootstrap Convergence  \u2014  \u2713 Pass");
}

TEST(AppOutcomeOverview, NothingToDraw) {
  const DataTable data = study_data(12);
  const DataTable report = report_of({{"Model Fit (CV)", "y", "Mean R2 Score", 0.9, true}});
  // No figure for an empty report, no inputs, an absent outcome or input, the outcome listed as an
  // input, or an empty table.
  EXPECT_EQ(make_outcome_overview(data, {"a", "b"}, "y", DataTable(), 0.5, 0.15, 0.3), nullptr);
  EXPECT_EQ(make_outcome_overview(data, {}, "y", report, 0.5, 0.15, 0.3), nullptr);
  EXPECT_EQ(make_outcome_overview(data, {"a"}, "gone", report, 0.5, 0.15, 0.3), nullptr);
  EXPECT_EQ(make_outcome_overview(data, {"a", "gone"}, "y", report, 0.5, 0.15, 0.3), nullptr);
  EXPECT_EQ(make_outcome_overview(data, {"a", "y"}, "y", report, 0.5, 0.15, 0.3), nullptr);
  EXPECT_EQ(make_outcome_overview(DataTable(), {"a"}, "y", report, 0.5, 0.15, 0.3), nullptr);
  // 12 rows, 3 of them incomplete: 9 left.
  DataTable holes = data;
  // Blanking b in three of 12 rows leaves 9 complete rows, too few; restoring one gives 10 and a
  // figure.
  for (std::size_t i : {0u, 4u, 7u}) holes.at(i, "b") = Cell();
  EXPECT_EQ(make_outcome_overview(holes, {"a", "b"}, "y", report, 0.5, 0.15, 0.3), nullptr);
  holes.at(0, "b") = Cell(1.0);
  EXPECT_NE(make_outcome_overview(holes, {"a", "b"}, "y", report, 0.5, 0.15, 0.3), nullptr);
}

}  // namespace
}  // namespace tessaron::app
