// Tick placement and tick-label texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "figure/ticker.hpp"

namespace fig = tessaron::figure;

// One linear tick case: the data range [lo, hi], the most intervals allowed, and the expected
// ticks and labels.
struct TickCase {
  const char* name;
  double lo, hi;
  int bins;
  std::vector<double> ticks;
  std::vector<std::string> labels;
};

class NiceTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(NiceTicks, PicksTheSmallestNiceStepThatFits) {
  const TickCase& c = GetParam();
  const fig::TickSet ts = fig::compute_ticks(fig::Scale::Linear, c.lo, c.hi, c.bins, false);
  ASSERT_EQ(ts.major.size(), c.ticks.size());
  for (std::size_t i = 0; i < c.ticks.size(); ++i) EXPECT_NEAR(ts.major[i], c.ticks[i], 1e-12) << i;
  EXPECT_EQ(ts.labels, c.labels);
  EXPECT_TRUE(ts.offset_text.empty());
}

// Ticks outside [lo, hi] are dropped, and step 0.2 on [0, 1.05] leaves six of them. Labels in one
// set share a decimal count, so quarters show two decimals. Negative values use the minus sign
// U+2212. For [0.2, 10], 0 falls below the range.
INSTANTIATE_TEST_SUITE_P(
    Ranges, NiceTicks,
    ::testing::Values(
        TickCase{"probability", 0.0, 1.05, 9, {0, 0.2, 0.4, 0.6, 0.8, 1.0}, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        TickCase{"relative_error", 0.0, 6.0, 9, {0, 1, 2, 3, 4, 5, 6}, {"0", "1", "2", "3", "4", "5", "6"}},
        TickCase{"quarters", 0.0, 1.0, 4, {0, 0.25, 0.5, 0.75, 1.0}, {"0.00", "0.25", "0.50", "0.75", "1.00"}},
        TickCase{"negative", -3.2, 3.2, 9, {-3, -2, -1, 0, 1, 2, 3},
                 {"\u22123", "\u22122", "\u22121", "0", "1", "2", "3"}},
        TickCase{"offset_range", 0.2, 10.0, 5, {2, 4, 6, 8, 10}, {"2", "4", "6", "8", "10"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ticks, LargeValuesShareAPowerOfTenFactor) {
  std::string offset;
  // When values are large or small, the shared power of ten goes into the offset string and the
  // labels keep only the mantissas. A negative exponent is written with U+2212.
  const auto labels = fig::format_ticks({0.0, 2e6, 4e6}, &offset);
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "2", "4"}));
  EXPECT_EQ(offset, "1e6");
  EXPECT_EQ(fig::format_ticks({0.0, 2e-5, 4e-5}, &offset).back(), "4");
  EXPECT_EQ(offset, "1e\u22125");
}

TEST(Ticks, MinorTicksSubdivideMajorSteps) {
  // Steps of 1 get five subdivisions, steps of 2 get four.
  EXPECT_EQ(fig::minor_ticks({0, 1, 2}, 0, 2).size(), 8u);
  EXPECT_EQ(fig::minor_ticks({0, 2, 4}, 0, 4).size(), 6u);
}

TEST(Ticks, LogAxisHasDecadesWithExponentLabelsAndMinorTicks) {
  // Six decades, labelled as markup powers of ten. Each of the five gaps between decades gets the
  // 8 multiples 2 to 9, giving 5 × 8 = 40 minor ticks.
  const fig::TickSet ts = fig::compute_ticks(fig::Scale::Log, 1e-3, 1e2, 9, true);
  EXPECT_EQ(ts.major, (std::vector<double>{1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2}));
  EXPECT_TRUE(ts.markup);
  EXPECT_EQ(ts.labels.front(), "10<sup>\u22123</sup>");
  EXPECT_EQ(ts.labels.back(), "10<sup>2</sup>");
  EXPECT_EQ(ts.minor.size(), 5u * 8u);
}

TEST(Ticks, LogAxisWithinOneDecadeStillGetsLabels) {
  // No power of ten lies in [2, 9], so the labels fall back to plain numbers with no markup.
  const fig::TickSet ts = fig::compute_ticks(fig::Scale::Log, 2.0, 9.0, 9, true);
  ASSERT_GE(ts.major.size(), 2u);
  EXPECT_FALSE(ts.markup);
  EXPECT_EQ(ts.labels.front(), "2");
}
