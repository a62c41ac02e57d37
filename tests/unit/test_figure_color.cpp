// Colour texts, the default cycle and the viridis map.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "figure/color.hpp"

namespace fig = tessaron::figure;

struct ColorCase {
  std::string text;
  std::string hex;
};

class ColorParse : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorParse, GivesTheExpectedHex) { EXPECT_EQ(fig::Color(GetParam().text).hex(), GetParam().hex); }

// The cases cover names in any case, both spellings of grey, hex lowered and #abc expanded per
// digit, 8-digit hex keeping alpha, the cycle entry C1, tab: names, single letters, the grey level
// 0.8, and none as fully transparent.
INSTANTIATE_TEST_SUITE_P(
    Texts, ColorParse,
    ::testing::Values(ColorCase{"crimson", "#dc143c"}, ColorCase{"grey", "#808080"}, ColorCase{"gray", "#808080"},
                      ColorCase{"orange", "#ffa500"}, ColorCase{"green", "#008000"}, ColorCase{"Blue", "#0000ff"},
                      ColorCase{"white", "#ffffff"}, ColorCase{"#d13438", "#d13438"}, ColorCase{"#FFE0B2", "#ffe0b2"},
                      ColorCase{"#abc", "#aabbcc"}, ColorCase{"#1f77b480", "#1f77b480"}, ColorCase{"C1", "#ff7f0e"},
                      ColorCase{"tab:green", "#2ca02c"}, ColorCase{"k", "#000000"}, ColorCase{"0.8", "#cccccc"},
                      ColorCase{"none", "#00000000"}),
    [](const auto& info) {
      std::string name;
      // Non-alphanumeric characters become underscores and the index is appended, so texts such as
      // #abc and 0.8 give valid, unique test names.
      for (char c : info.param.text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name + "_" + std::to_string(info.index);
    });

TEST(Color, RejectsTextsThatAreNotColours) {
  // A misspelt name, too few hex digits, non-hex digits, a grey level above 1, empty text and C10
  // beyond the ten-entry cycle must fail in both the constructor and is_color.
  for (const char* bad : {"crimsom", "#12", "#ggg", "1.5", "", "C10"}) {
    EXPECT_THROW(fig::Color{bad}, std::invalid_argument) << bad;
    EXPECT_FALSE(fig::is_color(bad)) << bad;
  }
  try {
    fig::Color c("nope");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'nope' is not a colour");
  }
}

TEST(Color, DefaultCycleIsTheFamiliarTen) {
  const auto& c = fig::default_cycle();
  const char* expected[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                            "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c[i].hex(), expected[i]);
}

TEST(Colormap, ViridisMatchesItsTableAtKnownPoints) {
  const fig::Colormap v = fig::Colormap::named("viridis");
  // Published viridis entries at 0, 0.25 (index 64 of 255), 0.5 and 1.
  struct Probe {
    double t, r, g, b;
  };
  for (const Probe& p : {Probe{0.0, 0.267004, 0.004874, 0.329415}, Probe{64.0 / 255.0, 0.229739, 0.322361, 0.545706},
                         Probe{128.0 / 255.0, 0.127568, 0.566949, 0.550556}, Probe{1.0, 0.993248, 0.906157, 0.143936}}) {
    const fig::Color c = v(p.t);
    // The tolerance is one 8-bit step per channel.
    EXPECT_NEAR(c.r, p.r, 1.0 / 255) << p.t;
    EXPECT_NEAR(c.g, p.g, 1.0 / 255) << p.t;
    EXPECT_NEAR(c.b, p.b, 1.0 / 255) << p.t;
  }
  // Positions outside 0 to 1 clamp to the ends of the map.
  EXPECT_EQ(v(-1.0), v(0.0));
  EXPECT_EQ(v(2.0), v(1.0));
  // The _r suffix reverses the map, so its start equals viridis at 1.
  EXPECT_EQ(fig::Colormap::named("viridis_r")(0.0).hex(), v(1.0).hex());
  // An unknown map name throws instead of returning a default map.
  EXPECT_THROW((void)fig::Colormap::named("jet"), std::invalid_argument);
}
