/*
 * Formats numbers and texts for messages. The double form of repr starts from std::to_chars's
 * shortest scientific digits and lays them out again. format_number falls back to it when the spec
 * is empty and otherwise builds a "{:spec}" pattern for fmt at run time. round_half_even prints
 * the exact decimal expansion with to_chars and reads it back.
 */
#include "tessaron/base/format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tessaron {

std::string repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out the way the
  // messages want: fixed notation for exponents -4..15, scientific otherwise.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  // -0.0 keeps its sign: to_chars gives -0e+00, which ends up as -0.0.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // 0.25 arrives as 2.5e-01, with digits 25 and exponent -1, so no zeros go between "0." and 25.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - static_cast<int>(digits.size())), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent gets a sign and at least two digits: 1e-05, 1e+16.
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

std::string repr(long long x) { return std::to_string(x); }

std::string repr(bool x) { return x ? "True" : "False"; }

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          // Other control bytes become \x escapes; bytes from 0x80 up pass through, so UTF-8 text
          // keeps its characters.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string format_number(double x, std::string_view format) {
  if (std::isnan(x)) return "nan";
  if (format.empty()) return repr(x);
  // The spec ".4f" becomes the pattern "{:.4f}"; an invalid spec makes fmt throw format_error.
  return fmt::format(fmt::runtime(fmt::format("{{:{}}}", format)), x);
}

double round_half_even(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // to_chars with a precision prints the exactly rounded decimal expansion of
  // the binary value (ties to even), which is what we want; reading it back
  // gives the nearest double.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
  // When the rounded text does not fit the buffer, x comes back unrounded.
  if (res.ec != std::errc{}) return x;
  double out = x;
  std::from_chars(buf.data(), res.ptr, out);
  return out;
}

}  // namespace tessaron
