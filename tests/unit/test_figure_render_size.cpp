// Drawing a figure at another size than its own: the image has that size,
// the figure itself is unchanged, and its own size gives the same bytes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "figure/figure.hpp"

namespace {

using tessaron::figure::Figure;
using tessaron::figure::RenderSize;

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(const std::vector<unsigned char>& png) {
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  return {be32(16), be32(20)};
}

std::shared_ptr<Figure> sample() {
  auto fig = Figure::create({.width = 8, .height = 4, .dpi = 100});
  auto& ax = fig->add_subplot();
  ax.plot(std::vector<double>{0, 1, 2}, std::vector<double>{1, 3, 2}, {.label = "a line"});
  ax.set_title("A title long enough to need the room");
  ax.legend();
  return fig;
}

TEST(FigureRenderSize, ImageHasTheAskedSizeAndTheFigureKeepsItsOwn) {
  const auto fig = sample();
  EXPECT_EQ(png_size(fig->to_png(50.0, RenderSize{6, 3})), (std::pair{300, 150}));
  EXPECT_EQ(png_size(fig->to_png(192.0, RenderSize{4.5, 4.0})), (std::pair{864, 768}));
  EXPECT_DOUBLE_EQ(fig->width(), 8);
  EXPECT_DOUBLE_EQ(fig->height(), 4);
  EXPECT_EQ(png_size(fig->to_png()), (std::pair{800, 400}));
}

TEST(FigureRenderSize, OwnSizeGivesTheSameImage) {
  const auto fig = sample();
  EXPECT_EQ(fig->to_png(100.0, RenderSize{8, 4}), fig->to_png());
}

TEST(FigureRenderSize, SizeMustBePositive) {
  const auto fig = sample();
  EXPECT_THROW((void)fig->to_png(100.0, RenderSize{0, 4}), std::invalid_argument);
  EXPECT_THROW((void)fig->to_png(100.0, RenderSize{8, -1}), std::invalid_argument);
  EXPECT_THROW((void)fig->to_png(0.0, RenderSize{8, 4}), std::invalid_argument);
}

}  // namespace
