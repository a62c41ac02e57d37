// Colours and colour maps of the figure engine.
//
// A Color is an RGBA quadruple in [0, 1]. It is built from the texts people
// write in plotting code: CSS colour names ("crimson", "grey"), hexadecimal
// forms (#rgb, #rrggbb, #rrggbbaa), the single letters b g r c m y k w, grey
// levels written as a number ("0.8") and the default cycle entries "C0".."C9".
// A Colormap maps [0, 1] to colours; viridis is built in. Nothing here holds
// mutable global state: the tables are constant.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::figure {

struct Color {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;

  constexpr Color() = default;
  constexpr Color(double r_, double g_, double b_, double a_ = 1.0) : r(r_), g(g_), b(b_), a(a_) {}
  /// Parses a colour text (see the file comment); throws std::invalid_argument
  /// naming the text when it is not a colour.
  Color(std::string_view text);  // NOLINT(google-explicit-constructor): colours are written as text
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT
  Color(const std::string& text) : Color(std::string_view(text)) {}  // NOLINT

  /// "#rrggbb" (lower case) when opaque, "#rrggbbaa" otherwise.
  [[nodiscard]] std::string hex() const;
  /// "#rrggbb" whatever the alpha.
  [[nodiscard]] std::string hex_rgb() const;
  /// The same colour with its alpha multiplied by `alpha`.
  [[nodiscard]] Color with_alpha(double alpha) const { return {r, g, b, a * alpha}; }
  /// Same RGB (to 1/255) and alpha.
  [[nodiscard]] bool same_as(const Color& other) const;

  friend bool operator==(const Color&, const Color&) = default;
};

/// True when `text` parses as a colour.
[[nodiscard]] bool is_color(std::string_view text);

/// The familiar ten-colour default cycle (#1f77b4, #ff7f0e, #2ca02c, ...).
[[nodiscard]] const std::array<Color, 10>& default_cycle();

/// A colour map: a smooth gradient sampled at evenly spaced anchors.
class Colormap {
 public:
  Colormap(std::string name, std::vector<Color> anchors);
  /// Colour at `t`, clamped to [0, 1]; NaN maps to fully transparent.
  [[nodiscard]] Color operator()(double t) const;
  [[nodiscard]] const std::string& name() const { return name_; }

  /// A named map: "viridis", "Greys", "Blues" or "coolwarm"; a "_r" suffix
  /// reverses it. Throws std::invalid_argument for other names.
  [[nodiscard]] static Colormap named(std::string_view name);

 private:
  std::string name_;
  std::vector<Color> anchors_;
};

}  // namespace tessaron::figure
