// Number and value formatting used by every message the library prints.
//
// Messages embed numbers with the usual format specs (".4f", ".2e", ".4g"
// ...; formatted by fmt, which rounds exactly like printf), and lists,
// tuples, maps and sets in a bracketed text form: [a, b], (a, b),
// {k: v, k: v}, texts in single quotes, whole numbers plainly, floating-point
// numbers in the shortest decimal form that reads back as the same value and
// always shows a decimal point or an exponent (45.0, 0.25, 1e-05), a missing
// value as nan. `repr` gives that form for every supported type, e.g.
// repr(OrderedMap<std::string, double>{{"Angle", 45.0}}) == "{'Angle': 45.0}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessaron/base/ordered_map.hpp"

namespace tessaron {

/// Shortest decimal text that reads back as `x`, with a decimal point or an
/// exponent: 45.0, 0.25, 1e-05, 1e+16, -0.0, nan, inf, -inf.
[[nodiscard]] std::string repr(double x);
[[nodiscard]] inline std::string repr(float x) { return repr(static_cast<double>(x)); }
/// Whole numbers are written plainly.
[[nodiscard]] std::string repr(long long x);
[[nodiscard]] inline std::string repr(long x) { return repr(static_cast<long long>(x)); }
[[nodiscard]] inline std::string repr(int x) { return repr(static_cast<long long>(x)); }
[[nodiscard]] inline std::string repr(unsigned long x) { return repr(static_cast<long long>(x)); }
[[nodiscard]] inline std::string repr(unsigned x) { return repr(static_cast<long long>(x)); }
/// Truth values as True / False.
[[nodiscard]] std::string repr(bool x);
/// Texts in single quotes (double quotes when the text holds a single quote
/// but no double quote); backslashes and control characters are escaped.
[[nodiscard]] std::string repr(std::string_view s);
[[nodiscard]] inline std::string repr(const std::string& s) { return repr(std::string_view(s)); }
[[nodiscard]] inline std::string repr(const char* s) { return repr(std::string_view(s)); }
/// The absent value is None.
[[nodiscard]] inline std::string repr(std::nullopt_t) { return "None"; }

template <class T>
std::string repr(const std::optional<T>& v);
template <class T>
std::string repr(const std::vector<T>& v);
template <class T>
std::string repr(const std::set<T>& v);
template <class A, class B>
std::string repr(const std::pair<A, B>& p);
template <class... T>
std::string repr(const std::tuple<T...>& t);
template <class K, class V>
std::string repr(const OrderedMap<K, V>& m);
template <class K, class V>
std::string repr(const std::map<K, V>& m);

/// Formats one number with a format of the mini-language without the
/// braces and colon (".4f", ".2e", ".4g", "", ...). A NaN of either sign is
/// "nan".
[[nodiscard]] std::string format_number(double x, std::string_view format);

/// `x` rounded to `decimals` decimal places, halfway cases to even, decided
/// on the exact binary value (0.125 -> 0.12, 0.375 -> 0.38, 2.675 -> 2.67).
/// NaN and infinities pass through.
[[nodiscard]] double round_half_even(double x, int decimals);

namespace detail {
template <class It>
std::string join_repr(It first, It last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out += ", ";
    out += repr(*it);
  }
  return out;
}
}  // namespace detail

template <class T>
std::string repr(const std::optional<T>& v) {
  return v ? repr(*v) : std::string("None");
}

template <class T>
std::string repr(const std::vector<T>& v) {
  std::string out = "[";
  out += detail::join_repr(v.begin(), v.end());
  out += ']';
  return out;
}

template <class T>
std::string repr(const std::set<T>& v) {
  if (v.empty()) return "set()";
  std::string out = "{";
  out += detail::join_repr(v.begin(), v.end());
  out += '}';
  return out;
}

template <class A, class B>
std::string repr(const std::pair<A, B>& p) {
  std::string out = "(";
  out += repr(p.first);
  out += ", ";
  out += repr(p.second);
  out += ')';
  return out;
}

template <class... T>
std::string repr(const std::tuple<T...>& t) {
  if constexpr (sizeof...(T) == 0) {
    return "()";
  } else if constexpr (sizeof...(T) == 1) {
    std::string out = "(";
    out += repr(std::get<0>(t));
    out += ",)";
    return out;
  } else {
    std::string out = "(";
    bool first = true;
    std::apply(
        [&](const auto&... items) {
          ((out += (first ? "" : ", ") + repr(items), first = false), ...);
        },
        t);
    return out + ")";
  }
}

namespace detail {
template <class Map>
std::string map_repr(const Map& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += repr(k);
    out += ": ";
    out += repr(v);
  }
  out += '}';
  return out;
}
}  // namespace detail

template <class K, class V>
std::string repr(const OrderedMap<K, V>& m) {
  return detail::map_repr(m);
}

template <class K, class V>
std::string repr(const std::map<K, V>& m) {
  return detail::map_repr(m);
}

}  // namespace tessaron
