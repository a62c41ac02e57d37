#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/server/plot_size.hpp"

namespace {

using tessaron::app::plot_render_for;
using tessaron::app::PlotPlace;

struct Case {
  const char* name;
  double fig_w, fig_h;  // inches
  int output_h;         // CSS pixels
  PlotPlace place;
  int expect_w_px, expect_h_px;
  double expect_text_scale;  // CSS pixels of a point of text, relative to 96 per inch
};

class PlotRenderFor : public ::testing::TestWithParam<Case> {};

TEST_P(PlotRenderFor, FillsTheBoxAtThePixelRatioWithReadableText) {
  const Case& c = GetParam();
  const auto r = plot_render_for(c.fig_w, c.fig_h, c.output_h, c.place);
  EXPECT_EQ(r.width_px(), c.expect_w_px);
  EXPECT_EQ(r.height_px(), c.expect_h_px);
  const double ratio = std::isfinite(c.place.pixel_ratio) ? std::clamp(c.place.pixel_ratio, 1.0, 3.0) : 1.0;
  EXPECT_NEAR(r.dpi / (96.0 * ratio), c.expect_text_scale, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlotRenderFor,
    ::testing::Values(
        // A box close to the design: the design, scaled to the box.
        Case{"NearTheDesign", 8, 4, 360, {700, 1.0}, 700, 360, 700.0 / 96 / 8},
        // A narrow card on a high-density screen: text shrinks to 80 % at most,
        // the image has one pixel per device pixel and the output's height.
        Case{"NarrowCardDenseScreen", 10, 5.5, 400, {480, 2.0}, 960, 800, 0.8},
        // A wide card: text grows to 125 % at most; the height stays the output's.
        Case{"WideCard", 12, 5, 500, {1700, 1.0}, 1700, 500, 1.25},
        Case{"TallOutput", 15, 6, 600, {1100, 1.0}, 1100, 600, 0.8},
        // Out-of-range reports are clamped.
        Case{"TinyWidth", 8, 4, 360, {10, 1.0}, 200, 360, 0.8},
        Case{"NoRatio", 8, 4, 360, {768, 0.0}, 768, 360, 1.0},
        Case{"NotANumberRatio", 8, 4, 360, {768, std::numeric_limits<double>::quiet_NaN()}, 768, 360, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
