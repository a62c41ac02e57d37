/*
 * Turns colour texts into RGBA values and builds colour maps. parse_color is the one parser behind
 * both the Color text constructor and is_color. It lowercases the text, drops all whitespace, then
 * tries the forms in a fixed order: hex, "c" plus a digit, "none"/"transparent", single letters,
 * grey numbers, "tab:" names and finally the sorted CSS table. It returns false when nothing
 * matches. Hex output and same_as share to_byte's clamped rounding. A Colormap interpolates
 * linearly between evenly spaced anchors; named() builds those anchor lists and reverses them for
 * a "_r" suffix.
 */
#include "figure/color.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace tessaron::figure {
namespace {

// One entry of a name lookup table: a lower-case name and a packed 0xRRGGBB value that from_rgb
// unpacks.
struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;
};

// The CSS colour keywords (lower case), sorted for binary search.
constexpr NamedColor kCssColors[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1}, {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff}, {"gold", 0xffd700},
    {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000}, {"greenyellow", 0xadff2f},
    {"grey", 0x808080}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c}, {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899}, {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00},
    {"limegreen", 0x32cd32}, {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa}, {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371}, {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1}, {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead}, {"navy", 0x000080}, {"oldlace", 0xfdf5e6}, {"olive", 0x808000},
    {"olivedrab", 0x6b8e23}, {"orange", 0xffa500}, {"orangered", 0xff4500}, {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f},
    {"pink", 0xffc0cb}, {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080},
    {"rebeccapurple", 0x663399}, {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee}, {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd}, {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080},
    {"thistle", 0xd8bfd8}, {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee},
    {"wheat", 0xf5deb3}, {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

// Single-letter shorthands, in the muted tones plotting users expect.
constexpr NamedColor kLetters[] = {
    {"b", 0x0000ff}, {"g", 0x008000}, {"r", 0xff0000}, {"c", 0x00bfbf},
    {"m", 0xbf00bf}, {"y", 0xbfbf00}, {"k", 0x000000}, {"w", 0xffffff},
};

// Shared by the "c0".."c9" texts, the "tab:" names (same index order as kTab) and default_cycle,
// so those three always agree.
constexpr std::uint32_t kCycle[10] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd,
                                      0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};

// Unpacks 0xRRGGBB into channels in [0, 1]; for example 0x336699 gives red 0x33 = 51 and 51 / 255
// = 0.2.
constexpr Color from_rgb(std::uint32_t rgb, double a = 1.0) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

// Returns -1 for any non-hex character so the caller can reject the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `out` only on the paths that return true, so on failure the caller's colour is left as it
// was.
bool parse_color(std::string_view text, Color& out) {
  std::string lower;
  // Whitespace is removed anywhere, not just trimmed, so " Dark Blue " becomes "darkblue" and
  // matches the CSS table.
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Empty or all-whitespace text is not a colour.
  if (lower.empty()) return false;
  if (lower[0] == '#') {
    std::string_view h(lower);
    h.remove_prefix(1);
    std::vector<int> d;
    for (char c : h) {
      int v = hex_digit(c);
      if (v < 0) return false;
      d.push_back(v);
    }
    // Any digit count other than 3, 4, 6 or 8, including "#" alone, falls through to the false
    // return below.
    if (d.size() == 3 || d.size() == 4) {
      // Multiplying a nibble by 17 repeats it, so "#a" style digits expand as 0xa * 17 = 170 =
      // 0xaa, matching the long form.
      out = {d[0] * 17 / 255.0, d[1] * 17 / 255.0, d[2] * 17 / 255.0, d.size() == 4 ? d[3] * 17 / 255.0 : 1.0};
      return true;
    }
    if (d.size() == 6 || d.size() == 8) {
      // Pairs digits into bytes: digits 8 and 0 give 8 * 16 + 0 = 128, so 128 / 255 ≈ 0.502.
      auto byte = [&](std::size_t i) { return (d[2 * i] * 16 + d[2 * i + 1]) / 255.0; };
      out = {byte(0), byte(1), byte(2), d.size() == 8 ? byte(3) : 1.0};
      return true;
    }
    return false;
  }
  // Exactly two characters are required, so "c10" is not a cycle entry; it reaches the CSS lookup
  // and fails there.
  if (lower.size() == 2 && lower[0] == 'c' && std::isdigit(static_cast<unsigned char>(lower[1]))) {
    out = from_rgb(kCycle[lower[1] - '0']);
    return true;
  }
  // Fully transparent black; only the zero alpha matters when it is drawn.
  if (lower == "none" || lower == "transparent") {
    out = {0, 0, 0, 0};
    return true;
  }
  // Checked before the CSS table, so a letter always means its own value here.
  for (const auto& l : kLetters) {
    if (l.name == lower) {
      out = from_rgb(l.rgb);
      return true;
    }
  }
  // A grey level written as a number in [0, 1].
  if (std::isdigit(static_cast<unsigned char>(lower[0])) || lower[0] == '.') {
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), v);
    // The whole text must be consumed and the value must lie in [0, 1]; "0.5x" and "1.5" both
    // fail.
    if (ec == std::errc() && ptr == lower.data() + lower.size() && v >= 0.0 && v <= 1.0) {
      out = {v, v, v, 1.0};
      return true;
    }
    return false;
  }
  std::string_view name(lower);
  // An unknown "tab:" suffix returns false at once instead of falling through to the CSS names.
  if (name.starts_with("tab:")) {
    static constexpr std::string_view kTab[10] = {"blue", "orange", "green", "red", "purple",
                                                  "brown", "pink", "gray", "olive", "cyan"};
    for (int i = 0; i < 10; ++i) {
      if (name.substr(4) == kTab[i]) {
        out = from_rgb(kCycle[i]);
        return true;
      }
    }
    return false;
  }
  // Binary search that depends on kCssColors staying sorted by name in plain byte order; a new
  // entry out of order would make lookups miss.
  auto it = std::lower_bound(std::begin(kCssColors), std::end(kCssColors), name,
                             [](const NamedColor& c, std::string_view n) { return c.name < n; });
  if (it != std::end(kCssColors) && it->name == name) {
    out = from_rgb(it->rgb);
    return true;
  }
  return false;
}

// Clamps first, so out-of-range channels print as 00 or ff; rounding maps 0.5 to 127.5 and lround
// gives 128.
int to_byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

}  // namespace

Color::Color(std::string_view text) {
  // The message quotes the original text, not the lowercased one.
  if (!parse_color(text, *this)) throw std::invalid_argument(fmt::format("'{}' is not a colour", text));
}

std::string Color::hex_rgb() const { return fmt::format("#{:02x}{:02x}{:02x}", to_byte(r), to_byte(g), to_byte(b)); }

std::string Color::hex() const {
  // Any alpha that rounds to byte 255, roughly a ≥ 0.998, counts as opaque and gets the short
  // form.
  if (to_byte(a) == 255) return hex_rgb();
  return hex_rgb() + fmt::format("{:02x}", to_byte(a));
}

bool Color::same_as(const Color& o) const {
  // RGB is compared at byte precision, but alpha must match within 1e-9, so two alphas that print
  // alike can still differ.
  return to_byte(r) == to_byte(o.r) && to_byte(g) == to_byte(o.g) && to_byte(b) == to_byte(o.b) &&
         std::abs(a - o.a) < 1e-9;
}

bool is_color(std::string_view text) {
  Color c;
  return parse_color(text, c);
}

const std::array<Color, 10>& default_cycle() {
  // Built once on the first call and then shared by reference.
  static const std::array<Color, 10> cycle = [] {
    std::array<Color, 10> out;
    for (int i = 0; i < 10; ++i) out[i] = from_rgb(kCycle[i]);
    return out;
  }();
  return cycle;
}

Colormap::Colormap(std::string name, std::vector<Color> anchors) : name_(std::move(name)), anchors_(std::move(anchors)) {
  // At least two anchors are needed because operator() always reads anchor i + 1.
  if (anchors_.size() < 2) throw std::invalid_argument("a colour map needs at least two anchors");
}

Color Colormap::operator()(double t) const {
  // NaN is caught before clamping because std::clamp would not turn NaN into a number.
  if (std::isnan(t)) return {0, 0, 0, 0};
  t = std::clamp(t, 0.0, 1.0);
  const double pos = t * static_cast<double>(anchors_.size() - 1);
  // The min keeps t = 1 on the last segment: with 5 anchors, pos = 4 and i = 3, so f = 1 lands on
  // the last anchor.
  const auto i = std::min(static_cast<std::size_t>(pos), anchors_.size() - 2);
  // Example: with 5 anchors, t = 0.6 gives pos = 2.4, i = 2 and f = 0.4 between anchors 2 and 3.
  const double f = pos - static_cast<double>(i);
  const Color& a = anchors_[i];
  const Color& b = anchors_[i + 1];
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f};
}

Colormap Colormap::named(std::string_view name) {
  bool reversed = false;
  std::string_view base = name;
  // The suffix is stripped only for the lookup; the returned map keeps the full name, "_r"
  // included.
  if (base.ends_with("_r")) {
    reversed = true;
    base.remove_suffix(2);
  }
  std::vector<Color> anchors;
  if (base == "viridis") {
    // Every eighth entry of the 256-entry viridis table; viridis is smooth
    // enough that linear interpolation between them stays within 1/255.
    static constexpr double kViridis[][3] = {
        {0.267004, 0.004874, 0.329415}, {0.277018, 0.050344, 0.375715}, {0.282327, 0.094955, 0.417331},
        {0.282884, 0.135920, 0.453427}, {0.278826, 0.175490, 0.483397}, {0.270595, 0.214069, 0.507052},
        {0.258965, 0.251537, 0.524736}, {0.244972, 0.287675, 0.537260}, {0.229739, 0.322361, 0.545706},
        {0.214298, 0.355619, 0.551184}, {0.199430, 0.387607, 0.554642}, {0.185556, 0.418570, 0.556753},
        {0.172719, 0.448791, 0.557885}, {0.160665, 0.478540, 0.558115}, {0.149039, 0.508051, 0.557250},
        {0.137770, 0.537492, 0.554906}, {0.127568, 0.566949, 0.550556}, {0.120565, 0.596422, 0.543611},
        {0.120638, 0.625828, 0.533488}, {0.132268, 0.655014, 0.519661}, {0.157851, 0.683765, 0.501686},
        {0.196571, 0.711827, 0.479221}, {0.246070, 0.738910, 0.452024}, {0.304148, 0.764704, 0.419943},
        {0.369214, 0.788888, 0.382914}, {0.440137, 0.811138, 0.340967}, {0.515992, 0.831158, 0.294279},
        {0.595839, 0.848717, 0.243329}, {0.678489, 0.863742, 0.189503}, {0.762373, 0.876424, 0.137064},
        {0.845561, 0.887322, 0.099702}, {0.926106, 0.897330, 0.104071},
    };
    // The anchors above sit at 0, 8, ..., 248 of 255; resample them to an
    // even spacing that ends exactly at the last table entry (255).
    const Color last{0.993248, 0.906157, 0.143936};
    // Samples the stored table at a fractional table index in [0, 255]. Below 248 it blends the
    // two stored entries 8 apart; from 248 it blends the last stored entry with `last` over the
    // remaining 7 steps.
    auto table_at = [&](double idx) {
      if (idx >= 248.0) {
        const double f = (idx - 248.0) / 7.0;
        const auto& a = kViridis[31];
        return Color{a[0] + (last.r - a[0]) * f, a[1] + (last.g - a[1]) * f, a[2] + (last.b - a[2]) * f};
      }
      // idx < 248 keeps i at most 30, so i + 1 stays inside the 32 stored rows.
      const auto i = static_cast<std::size_t>(idx / 8.0);
      const double f = idx / 8.0 - static_cast<double>(i);
      const auto& a = kViridis[i];
      const auto& b = kViridis[i + 1];
      return Color{a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f};
    };
    // Produces 65 evenly spaced anchors. k = 64 gives idx 255, f = 1, exactly `last`; k = 1 gives
    // idx ≈ 3.98, halfway between rows 0 and 1 (f ≈ 0.498).
    for (int k = 0; k <= 64; ++k) anchors.push_back(table_at(255.0 * k / 64.0));
  } else if (base == "Greys") {
    anchors = {Color(1, 1, 1), Color(0, 0, 0)};
  } else if (base == "Blues") {
    anchors = {from_rgb(0xf7fbff), from_rgb(0xc6dbef), from_rgb(0x6baed6), from_rgb(0x2171b5), from_rgb(0x08306b)};
  } else if (base == "coolwarm") {
    anchors = {from_rgb(0x3b4cc0), from_rgb(0x8db0fe), from_rgb(0xdddddd), from_rgb(0xf49a7b), from_rgb(0xb40426)};
  } else {
    throw std::invalid_argument(fmt::format("unknown colour map '{}'", name));
  }
  // Reversal happens after any base map is built, so every named map supports "_r".
  if (reversed) std::reverse(anchors.begin(), anchors.end());
  return Colormap(std::string(name), std::move(anchors));
}

}  // namespace tessaron::figure
