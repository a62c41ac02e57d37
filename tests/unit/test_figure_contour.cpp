// Marching-squares contour lines and exact filled bands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "figure/contour.hpp"

namespace fig = tessaron::figure;

namespace {

// Builds an n × n grid with coordinates spaced 1/(n - 1) from 0 to 1 on both axes; for example, n
// = 11 gives 0, 0.1, …, 1. The grid needs n of at least 2, since n = 1 divides by zero. z is
// filled with x in the outer loop and y in the inner loop, so the value at (x[i], y[j]) sits at
// index i·n + j.
fig::Field grid(int n, double (*f)(double, double)) {
  fig::Field out;
  for (int i = 0; i < n; ++i) out.x.push_back(static_cast<double>(i) / (n - 1));
  out.y = out.x;
  for (double x : out.x) {
    for (double y : out.y) out.z.push_back(f(x, y));
  }
  return out;
}

// Shoelace formula: sums the cross product of each vertex with the next, wrapping the last vertex
// back to the first, then halves the sum. The result is positive for counter-clockwise polygons,
// negative for clockwise ones, and 0 for an empty polyline, because the loop never runs.
double area(const fig::Polyline& p) {
  double a = 0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const auto& u = p[k];
    const auto& v = p[(k + 1) % p.size()];
    a += u.x * v.y - v.x * u.y;
  }
  return 0.5 * a;
}

}  // namespace

TEST(ContourLines, OfALinearFieldIsOneStraightOpenLine) {
  // With z = x on 11 points, level 0.55 falls halfway between the columns at 0.5 and 0.6. Linear
  // interpolation puts every crossing at exactly x = 0.55.
  const fig::Field f = grid(11, [](double x, double) { return x; });
  const auto lines = fig::contour_lines(f, 0.55);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 11u);  // one crossing per grid row, joined in order
  for (const auto& p : lines[0]) EXPECT_NEAR(p.x, 0.55, 1e-12);
}

TEST(ContourLines, AroundAPeakCloseIntoALoop) {
  // The circle of radius 0.3 about the centre lies wholly inside the unit square, so it must come
  // back as one closed loop whose first and last points coincide. The 0.01 tolerance allows for
  // the chords cut across cells 1/40 = 0.025 wide.
  const fig::Field f = grid(41, [](double x, double y) { return std::hypot(x - 0.5, y - 0.5); });
  const auto lines = fig::contour_lines(f, 0.3);
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_NEAR(l.front().x, l.back().x, 1e-12);
  EXPECT_NEAR(l.front().y, l.back().y, 1e-12);
  for (const auto& p : l) EXPECT_NEAR(std::hypot(p.x - 0.5, p.y - 0.5), 0.3, 0.01);
}

TEST(ContourLines, ALevelOutsideTheDataGivesNothing) {
  // x + y only ranges over [0, 2] on this grid, so no cell crosses level 5.
  const fig::Field f = grid(5, [](double x, double y) { return x + y; });
  EXPECT_TRUE(fig::contour_lines(f, 5.0).empty());
}

TEST(BandPolygons, CoverExactlyTheAreaBetweenTwoLevelsOfALinearField) {
  // z = x + y on the unit square: {0.5 <= z <= 1} has area 1/2 - 1/8 = 3/8.
  const fig::Field f = grid(7, [](double x, double y) { return x + y; });
  double total = 0;
  for (const auto& p : fig::band_polygons(f, 0.5, 1.0)) {
    EXPECT_GT(area(p), 0.0);  // every piece keeps the same (counter-clockwise) orientation
    total += area(p);
  }
  EXPECT_NEAR(total, 0.375, 1e-12);
  double all = 0;
  // The step 0.25 is exact in binary, so lo takes exactly 0, 0.25, …, 1.75. The eight bands tile
  // the whole range [0, 2], and their areas must add up to the unit square.
  for (double lo = 0.0; lo < 2.0; lo += 0.25) {
    for (const auto& p : fig::band_polygons(f, lo, lo + 0.25)) all += area(p);
  }
  EXPECT_NEAR(all, 1.0, 1e-12);
}

TEST(BandPolygons, SkipCellsWithAMissingCorner) {
  fig::Field f = grid(3, [](double x, double) { return x; });
  f.z[0] = std::numeric_limits<double>::quiet_NaN();  // corner (0, 0): only the cell at the origin has it
  double total = 0;
  for (const auto& p : fig::band_polygons(f, 0.0, 1.0)) total += area(p);
  // Three points per axis make four cells of area 0.25 each. Dropping the cell at the origin
  // leaves 0.75, and the band [0, 1] spans all of z = x, so each remaining cell counts in full.
  EXPECT_NEAR(total, 0.75, 1e-12);
}

TEST(ContourSet, ColoursBandsByTheirMidpointAndChecksItsInput) {
  fig::ContourSet cs;
  cs.field = grid(5, [](double x, double) { return x; });
  cs.levels = {0.0, 0.5, 1.0};
  cs.build();
  // Three levels give two bands. The levels span 0 to 1, so the band midpoints 0.25 and 0.75 are
  // also the colormap positions the test expects.
  ASSERT_EQ(cs.bands.size(), 2u);
  const fig::Colormap v = fig::Colormap::named("viridis");
  EXPECT_EQ(cs.bands[0].color, v(0.25));
  EXPECT_EQ(cs.bands[1].color, v(0.75));

  fig::ContourSet bad;
  bad.field = grid(5, [](double x, double) { return x; });
  // Removing one value leaves 24 of 25, so the size check fires; with filled off, the line path
  // still runs it.
  bad.field.z.pop_back();
  bad.levels = {0.5};
  bad.filled = false;
  try {
    bad.build();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "field of 24 values does not match a 5 × 5 grid");
  }
  fig::ContourSet unordered;
  unordered.field = grid(5, [](double x, double) { return x; });
  // Levels must increase, so 0.5 followed by 0.2 is refused.
  unordered.levels = {0.5, 0.2};
  EXPECT_THROW(unordered.build(), std::invalid_argument);
}
