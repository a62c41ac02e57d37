// Showing saved figures on screen: hands PNG files to the desktop's image
// viewer (xdg-open) when a display is available, without a shell and without
// waiting for the viewer. Without a display nothing happens.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "figure/figure.hpp"
#include "tessaron/base/ordered_map.hpp"

namespace tessaron::viewer {

/// True when an X11 or Wayland display is named in the environment.
[[nodiscard]] bool display_available();

/// Opens each image in the desktop's viewer; failures are silent.
void open_images(const std::vector<std::filesystem::path>& images);

/// Shows figures: the given saved files, or (when none were saved) the
/// figures written to a private temporary folder as {key}.png. Does
/// nothing without a display.
void show_figures(const OrderedMap<std::string, std::shared_ptr<figure::Figure>>& figures,
                  const std::vector<std::filesystem::path>& saved);

}  // namespace tessaron::viewer
