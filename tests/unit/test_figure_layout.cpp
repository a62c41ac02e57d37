// Layout and output: tight layout keeps every decoration inside the figure
// without overlaps, legends avoid data, colour bars sit beside their panel,
// and figures render to PNG and SVG, also from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <cairo.h>
#include <unistd.h>

#include "figure/figure.hpp"

namespace fig = tessaron::figure;

namespace {

// Returns n values 0, step, 2·step, …, (n - 1)·step; for example, range(50, 0.02) runs from 0 to
// 0.98.
std::vector<double> range(int n, double step = 1.0) {
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) out[i] = i * step;
  return out;
}

// The bytes are read as unsigned and shifted into an int, giving {width, height} in pixels. The
// caller must supply at least 24 bytes.
std::pair<int, int> png_size(const std::vector<unsigned char>& png) {
  // Width and height are big-endian words at bytes 16 and 20 of the IHDR chunk.
  auto word = [&](int at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  return {word(16), word(20)};
}

// Crowds a 10 × 5.5 inch figure towards its edges on purpose. The panels are in a 2.2 : 1 width
// ratio. The first has long bar labels rotated 45°, a bold title padded high, and a borderless
// legend anchored just above the axes (y = 1.02). The second has no axes, a two-line title, and a
// table.
std::shared_ptr<fig::Figure> busy_figure() {
  auto f = fig::Figure::create({.width = 10, .height = 5.5});
  auto panels = f->subplots(1, 2, {.width_ratios = {2.2, 1.0}});
  std::vector<std::string> labels;
  for (int d = 1; d <= 10; ++d) labels.push_back("Polynomial degree " + std::to_string(d));
  panels[0]->bar(labels, range(10, 0.5));
  panels[0]->set_xtick_rotation(45);
  panels[0]->set_title("A bold title far above", {.bold = true, .pad = 25});
  panels[0]->set_ylabel("Error / Min Error [-]");
  panels[0]->legend({fig::LegendEntry::patch("one", "crimson"), fig::LegendEntry::patch("two", "#1f77b4")},
                    {.loc = "lower center", .bbox_to_anchor = fig::Point{0.5, 1.02}, .ncol = 3, .frameon = false});
  panels[1]->set_axis_off();
  panels[1]->set_title("Two\nlines", {.bold = true});
  panels[1]->table({{"a", "1"}, {"b", "2"}}, {.col_labels = {"Model", "MSE"}, .bbox = {0, 0, 1, 0.85}});
  return f;
}

}  // namespace

TEST(Layout, EverythingDrawnStaysInsideTheFigureAndPanelsDoNotOverlap) {
  // Repeating the check at three resolutions shows that the layout scales with dpi rather than
  // fitting a single pixel size.
  for (double dpi : {72.0, 100.0, 150.0}) {
    auto f = busy_figure();
    f->tight_layout({.rect = {0, 0, 1, 0.9}});
    const fig::FigureLayout L = f->compute_layout(dpi);
    // The rectangle (0, 0, 1, 0.9) leaves the top tenth free.
    const fig::Rect page{0, L.height_px * 0.1 - 1e-6, L.width_px, L.height_px};
    ASSERT_EQ(L.axes_extents.size(), 2u);
    for (const fig::Rect& e : L.axes_extents) {
      EXPECT_TRUE(page.contains(e)) << dpi << ": " << e.x0 << " " << e.y0 << " " << e.x1 << " " << e.y1 << " in "
                                    << page.x1 << " x " << page.y1;
    }
    // Extents include titles, labels and legends, while boxes are the plotting areas alone. So it
    // is the decorated panels that must not overlap.
    EXPECT_FALSE(L.axes_extents[0].intersects(L.axes_extents[1])) << dpi;
    // Width ratio 2.2 : 1 between the two panel boxes.
    EXPECT_NEAR(L.axes_boxes[0].width() / L.axes_boxes[1].width(), 2.2, 1e-9) << dpi;
  }
}

TEST(Layout, RoomIsMadeForLabelsTitlesAndColourBars) {
  auto f = fig::Figure::create({.width = 8, .height = 6});
  fig::Axes& ax = f->add_subplot();
  fig::Field field{range(10), range(10), std::vector<double>(100)};
  // z runs evenly from 0 to 1 over the 100 grid values, so all five levels below fall inside the
  // data.
  for (int i = 0; i < 100; ++i) field.z[i] = i / 99.0;
  // Five levels make four bands, hence five colour-bar boundaries and four colours below.
  const auto& cs = ax.contourf(field, {0, 0.25, 0.5, 0.75, 1.0});
  const fig::Colorbar& cb = f->colorbar(cs, ax, {.label = "Probability of Detection"});
  ax.set_title("Title");
  ax.set_xlabel("x label");
  ax.set_ylabel("y label");
  const fig::FigureLayout L = f->compute_layout();
  const fig::Rect page{0, 0, L.width_px, L.height_px};
  ASSERT_EQ(L.colorbar_boxes.size(), 1u);
  // The colour bar sits to the right of the plotting area, not over it.
  EXPECT_GT(L.colorbar_boxes[0].x0, L.axes_boxes[0].x1);
  EXPECT_TRUE(page.contains(L.colorbar_extents[0]));
  EXPECT_TRUE(page.contains(L.axes_extents[0]));
  // Tight: the decorations reach within a pad (1.08 font sizes) of the edges.
  const double pad = 1.08 * 10 * 100 / 72.0;
  EXPECT_NEAR(L.axes_extents[0].x0, pad, 1.0);
  EXPECT_NEAR(L.axes_extents[0].y1, L.height_px - pad, 1.0);
  EXPECT_EQ(cb.label(), "Probability of Detection");
  EXPECT_EQ(cb.boundaries().size(), 5u);
  EXPECT_EQ(cb.colors().size(), 4u);
}

TEST(Layout, HiddenPanelsTakeTheirCellButDrawNothing) {
  auto f = fig::Figure::create();
  auto panels = f->subplots(1, 2);
  panels[0]->plot(range(3), range(3));
  panels[1]->set_visible(false);
  const fig::FigureLayout L = f->compute_layout();
  // A hidden panel still keeps its grid cell, so its box is non-empty, but it has no drawn extent.
  EXPECT_TRUE(L.axes_extents[1].empty());
  EXPECT_FALSE(L.axes_boxes[1].empty());
}

// One case for the legend's best-location search. The name becomes the test suffix, and second may
// be null to plot a single curve.
struct BestCase {
  const char* name;
  double (*curve)(double);
  double (*second)(double);  // another curve, or null
  const char* expected;
};

class LegendBest : public ::testing::TestWithParam<BestCase> {};

TEST_P(LegendBest, PicksTheFirstStandardPlaceThatHidesNoData) {
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  std::vector<double> x = range(50, 0.02), y(50);
  for (int i = 0; i < 50; ++i) y[i] = GetParam().curve(x[i]);
  ax.plot(x, y, {.label = "curve"});
  if (GetParam().second) {
    for (int i = 0; i < 50; ++i) y[i] = GetParam().second(x[i]);
    ax.plot(x, y, {.label = "second curve"});
  }
  const fig::Legend& lg = ax.legend();
  std::vector<const fig::Artist*> artists;
  for (const auto& a : ax.artists()) artists.push_back(a.get());
  const fig::FigureLayout L = f->compute_layout();
  // A 1 × 1 image surface exists only to give the renderer a cairo context for measuring text;
  // nothing drawn on it is used.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  {
    // The block ends the Renderer's life before the cairo context it was given is destroyed.
    fig::Renderer r(cr, f->dpi());
    EXPECT_EQ(lg.resolved_loc(r, ax.transform(L.axes_boxes[0]), artists), GetParam().expected);
    const fig::Rect where = lg.place(r, ax.transform(L.axes_boxes[0]), artists);
    EXPECT_TRUE(L.axes_boxes[0].contains(where));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// On x from 0 to 0.98: x³ stays near zero for most of the left side, so upper left is free; 1 - x
// ends low, so upper right is free; x and 0.98 - x cross in an X, and the expected place is
// "right".
INSTANTIATE_TEST_SUITE_P(Curves, LegendBest,
                         ::testing::Values(BestCase{"rising", [](double x) { return x * x * x; }, nullptr, "upper left"},
                                           BestCase{"falling", [](double x) { return 1 - x; }, nullptr, "upper right"},
                                           BestCase{"crossing", [](double x) { return x; },
                                                    [](double x) { return 0.98 - x; }, "right"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LegendBestPlace, AvoidsATextBox) {
  // A falling line leaves the upper right free, but a note sits there.
  auto f = fig::Figure::create();
  fig::Axes& ax = f->add_subplot();
  std::vector<double> x = range(50, 0.02), y(50);
  for (int i = 0; i < 50; ++i) y[i] = 1 - x[i];
  ax.plot(x, y, {.label = "curve"});
  // Anchored at its right and top to axes fraction (0.97, 0.97), the note's box fills the
  // upper-right corner the falling line would otherwise leave free.
  ax.text(0.97, 0.97, "a note\nover two lines",
          {.coords = fig::Coords::Axes, .ha = "right", .va = "top", .bbox = fig::TextBox{}});
  const fig::Legend& lg = ax.legend();
  std::vector<const fig::Artist*> artists;
  for (const auto& a : ax.artists()) artists.push_back(a.get());
  const fig::FigureLayout L = f->compute_layout();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  {
    fig::Renderer r(cr, f->dpi());
    const fig::DataTransform t = ax.transform(L.axes_boxes[0]);
    const std::string loc = lg.resolved_loc(r, t, artists);
    EXPECT_NE(loc, "upper right");
    // Beyond avoiding the name "upper right", the legend's actual rectangle must not touch the
    // note's box.
    EXPECT_FALSE(lg.place(r, t, artists).intersects(ax.texts()[0]->bbox(r, t)));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

TEST(Output, PngHasTheFigureSizeTimesTheResolution) {
  auto f = busy_figure();
  const std::vector<unsigned char> png = f->to_png();
  ASSERT_GT(png.size(), 8u);
  // A PNG begins with one non-ASCII byte followed by the letters "PNG", so only bytes 1 to 3 are
  // compared.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // At the default 100 dpi, 10 × 5.5 inches gives 1000 × 550 pixels; at 50 dpi the same figure
  // gives 500 × 275.
  EXPECT_EQ(png_size(png), (std::pair{1000, 550}));
  EXPECT_EQ(png_size(f->to_png(50.0)), (std::pair{500, 275}));
}

TEST(Output, FilesAreWrittenByExtensionAndFailuresAreReported) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessaron_fig_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto f = busy_figure();
  f->save((dir / "a.png").string());
  f->save((dir / "a.svg").string());
  std::ifstream svg(dir / "a.svg");
  const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<svg"), std::string::npos);
  // The SVG size is in points: 10 inches × 72 = 720.
  EXPECT_NE(text.find("width=\"720\""), std::string::npos);  // 10 inches in points
  EXPECT_GT(std::filesystem::file_size(dir / "a.png"), 1000u);
  // An unknown extension is an argument error, while an unwritable path (a directory that doesn't
  // exist) is a runtime error.
  EXPECT_THROW(f->save((dir / "a.jpg").string()), std::invalid_argument);
  EXPECT_THROW(f->save_png((dir / "missing" / "a.png").string()), std::runtime_error);
  EXPECT_THROW(f->save_svg((dir / "missing" / "a.svg").string()), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// The reference is made before any thread starts. Odd k draws the shared figure and even k draws a
// fresh one, and every result must match the reference byte for byte. The figure outlives the
// futures because each one is waited on before the test returns.
TEST(Output, RenderingOnSeveralThreadsGivesTheSameImage) {
  auto shared = busy_figure();
  const std::vector<unsigned char> reference = shared->to_png();
  std::vector<std::future<std::vector<unsigned char>>> jobs;
  for (int k = 0; k < 4; ++k) {
    // Two threads share one figure, two draw figures of their own.
    jobs.push_back(std::async(std::launch::async, [&, k] { return k % 2 ? shared->to_png() : busy_figure()->to_png(); }));
  }
  for (auto& j : jobs) EXPECT_EQ(j.get(), reference);
}

TEST(Output, UnicodeTextRenders) {
  auto f = fig::Figure::create({.width = 3, .height = 2});
  fig::Axes& ax = f->add_subplot();
  ax.set_title("✓ ✗ — – ² â");
  // Non-ASCII text, in the title and in a boxed note, must render to a PNG and an SVG without
  // throwing. Only a non-trivial size and the SVG tag are checked.
  ax.text(0.5, 0.5, "âge ✓", {.coords = fig::Coords::Axes, .bbox = fig::TextBox{}});
  EXPECT_GT(f->to_png().size(), 100u);
  EXPECT_NE(f->to_svg().find("<svg"), std::string::npos);
}
