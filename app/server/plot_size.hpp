// The size at which a plot is drawn for the card that shows it.
//
// Figures are designed in inches (8 x 4, 12 x 5, ...) but shown in cards
// whose width depends on the window. Scaling a fixed drawing into the card
// makes text tiny in a narrow card and blurry on a high-density screen, so
// the page reports the card's width in CSS pixels and its device pixel
// ratio, and the figure is laid out anew at that size: text keeps (nearly)
// its point size, panels take the room there is, and the image has one
// pixel per device pixel.
#pragma once

#include <optional>

namespace tessaron::app {

/// What the page reports about the place of one plot.
struct PlotPlace {
  int css_width = 0;  ///< width of the plot's box in CSS pixels
  double pixel_ratio = 1.0;  ///< the screen's device pixels per CSS pixel
};

/// How to draw one figure for a place.
struct PlotRender {
  double width_in = 0;   ///< layout size in inches
  double height_in = 0;
  double dpi = 0;        ///< image pixels per inch
  [[nodiscard]] int width_px() const;
  [[nodiscard]] int height_px() const;
};

/// The drawing of a figure of `fig_width_in` x `fig_height_in` inches for
/// an output `output_height_px` CSS pixels high at `place`. The image fills
/// the box's width and the output's height (so two cards side by side end
/// level; an output of several rows of panels asks for more height). Text
/// is drawn at its point
/// size, shrunk to no less than 80 % in a box narrower than the figure's
/// design and grown to at most 125 % in a wider one. Widths and ratios out
/// of range are clamped (200 to 4000 CSS pixels, ratio 1 to 3).
[[nodiscard]] PlotRender plot_render_for(double fig_width_in, double fig_height_in, int output_height_px,
                                         PlotPlace place);

}  // namespace tessaron::app
