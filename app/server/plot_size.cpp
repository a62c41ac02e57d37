#include "app/server/plot_size.hpp"

#include <algorithm>
#include <cmath>

namespace tessaron::app {

namespace {
constexpr double kCssPixelsPerInch = 96.0;
constexpr double kMinTextScale = 0.8;
constexpr double kMaxTextScale = 1.25;
}  // namespace

int PlotRender::width_px() const { return std::max(1, static_cast<int>(std::lround(width_in * dpi))); }
int PlotRender::height_px() const { return std::max(1, static_cast<int>(std::lround(height_in * dpi))); }

PlotRender plot_render_for(double fig_width_in, double fig_height_in, int output_height_px, PlotPlace place) {
  const double css_w = std::clamp(static_cast<double>(place.css_width), 200.0, 4000.0);
  const double ratio = std::isfinite(place.pixel_ratio) ? std::clamp(place.pixel_ratio, 1.0, 3.0) : 1.0;
  (void)fig_height_in;  // the output's height rules, so cards side by side match
  const double css_h = std::clamp(static_cast<double>(output_height_px), 150.0, 3000.0);
  // Text scale: how much larger the box is than the figure's design.
  const double fit = fig_width_in > 0 ? css_w / kCssPixelsPerInch / fig_width_in : 1.0;
  const double text_scale = std::clamp(fit, kMinTextScale, kMaxTextScale);
  PlotRender r;
  r.width_in = css_w / (kCssPixelsPerInch * text_scale);
  r.height_in = css_h / (kCssPixelsPerInch * text_scale);
  r.dpi = kCssPixelsPerInch * text_scale * ratio;
  return r;
}

}  // namespace tessaron::app
