// Pieces shared by the trial analyses' sources (not part of the public
// interface): ln Φ with its derivatives far into the lower tail, and the
// checks and logarithms of input columns with their error texts.
#pragma once

#include <fmt/format.h>
#include <Eigen/Core>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::trials::detail {

/// A log-density term and its first two derivatives in its argument.
struct LogTerm {
  double value = 0.0;
  double d1 = 0.0;
  double d2 = 0.0;
};

/// ln Φ(u), λ = φ(u)/Φ(u) and its derivative −λ(u + λ). erfc underflows
/// below u ≈ −37, where the asymptotic series of the Mills ratio takes over.
inline LogTerm log_normal_cdf(double u) {
  constexpr double kLogSqrt2Pi = 0.91893853320467274178;
  double value = 0.0, lambda = 0.0;
  if (u > 0.0) {
    // ln(1 − Φ(−u)) keeps the tiny tail that log(Φ(u)) would round away.
    const double tail = 0.5 * std::erfc(u / M_SQRT2);
    value = std::log1p(-tail);
    lambda = std::exp(-0.5 * u * u - kLogSqrt2Pi) / (1.0 - tail);
  } else if (u > -30.0) {
    const double cdf = 0.5 * std::erfc(-u / M_SQRT2);
    value = std::log(cdf);
    lambda = std::exp(-0.5 * u * u - kLogSqrt2Pi) / cdf;
  } else {
    // Φ(u) = φ(u)/(−u) · (1 − 1/u² + 3/u⁴ − 15/u⁶ + ...)
    const double r = 1.0 / (u * u);
    const double series = 1.0 - r + 3.0 * r * r - 15.0 * r * r * r;
    value = -0.5 * u * u - kLogSqrt2Pi - std::log(-u) + std::log(series);
    lambda = -u / series;
  }
  return {value, lambda, -lambda * (u + lambda)};
}

/// Throws InvalidArgument unless every value is finite; `what` names the values ("size").
inline void require_finite(const Eigen::VectorXd& v, const char* what) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (std::isnan(v(i))) throw InvalidArgument(fmt::format("The {} of row {} is missing.", what, i + 1));
    if (!std::isfinite(v(i))) {
      throw InvalidArgument(fmt::format("The {} of row {} is not finite ({}).", what, i + 1, repr(v(i))));
    }
  }
}

/// ln x, refusing x <= 0 with a message naming the value and the flag.
inline double checked_log(double x, const char* what, const char* flag) {
  if (!(x > 0.0)) {
    throw InvalidArgument(
        fmt::format("Cannot take the logarithm of the {} ({}): {} is not positive.", what, flag, repr(x)));
  }
  return std::log(x);
}

}  // namespace tessaron::trials::detail
