// ModelKey: the identity of a mean-model candidate.
//
// A key is a family ("Polynomial" or "Kriging") and a parameter (the degree
// for a polynomial, none for Kriging). Keys compare by both parts and serve
// as map keys in the score maps, the study's caches and the model-selection
// chart. Ordering: polynomials by ascending degree, then Kriging.
#pragma once

#include <compare>
#include <optional>
#include <string>

#include "tessaron/base/format.hpp"

namespace tessaron::pod {

inline constexpr const char* kPolynomial = "Polynomial";
inline constexpr const char* kKriging = "Kriging";

struct ModelKey {
  std::string family;            ///< "Polynomial" or "Kriging"
  std::optional<int> degree;     ///< the degree of a polynomial; absent for Kriging

  [[nodiscard]] static ModelKey polynomial(int d) { return {kPolynomial, d}; }
  [[nodiscard]] static ModelKey kriging() { return {kKriging, std::nullopt}; }

  [[nodiscard]] bool is_polynomial() const { return family == kPolynomial; }
  [[nodiscard]] bool is_kriging() const { return family == kKriging; }

  /// Short display label: "Poly 3" or "Kriging".
  [[nodiscard]] std::string label() const {
    if (!is_polynomial() || !degree) return family;
    std::string out = "Poly ";
    out += std::to_string(*degree);
    return out;
  }

  friend bool operator==(const ModelKey&, const ModelKey&) = default;
  friend std::strong_ordering operator<=>(const ModelKey& a, const ModelKey& b) {
    // Polynomials first (by degree), then any other family by name.
    if (a.is_polynomial() != b.is_polynomial()) {
      return a.is_polynomial() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a.family <=> b.family; c != 0) return c;
    return a.degree.value_or(-1) <=> b.degree.value_or(-1);
  }
};

// The key overload below would hide tessaron::repr inside this namespace;
// keep every overload visible so unqualified repr(x) works for any type here.
using tessaron::repr;

/// The bracketed text of a key: ('Polynomial', 3) or ('Kriging', None).
[[nodiscard]] inline std::string repr(const ModelKey& key) {
  std::string out = "(";
  out += tessaron::repr(key.family);
  out += ", ";
  out += key.degree ? tessaron::repr(*key.degree) : std::string("None");
  out += ')';
  return out;
}

}  // namespace tessaron::pod
