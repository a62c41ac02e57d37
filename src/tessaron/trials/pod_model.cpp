/*
 * Implements the location-scale PoD model: the four link functions and their inverses, the
 * one-sided normal point of a confidence level, PoD and a_p on the analysis scale a', the
 * delta-method upper bound on a_p with its matching lower PoD bound, and the grids, curves and
 * points built from them. Sizes pass through to_prime before use and from_prime after, so μ and σ
 * stay on a'. Every function that takes a confidence calls one_sided_z first, so an invalid level
 * throws before any value is computed.
 */
#include "tessaron/trials/pod_model.hpp"

#include <fmt/format.h>
#include <boost/math/distributions/normal.hpp>

#include <cmath>
#include <limits>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::trials {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double normal_quantile(double p) { return boost::math::quantile(boost::math::normal_distribution<double>(), p); }

double to_prime(double a, bool xlog) { return xlog ? std::log(a) : a; }
double from_prime(double a_prime, bool xlog) { return xlog ? std::exp(a_prime) : a_prime; }

}  // namespace

std::string_view link_name(Link link) {
  switch (link) {
    case Link::logit:
      return "logit";
    case Link::probit:
      return "probit";
    case Link::cloglog:
      return "cloglog";
    case Link::loglog:
      return "loglog";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "?";
}

Link parse_link(std::string_view name) {
  for (Link l : {Link::logit, Link::probit, Link::cloglog, Link::loglog}) {
    if (name == link_name(l)) return l;
  }
  // Matching is exact and case-sensitive.
  throw InvalidArgument(fmt::format("Unknown link '{}': choose logit, probit, cloglog or loglog.", std::string(name)));
}

double link_cdf(Link link, double z) {
  switch (link) {
    case Link::logit:
      // The two forms keep exp's argument non-positive, so a large |z| gives 0 or 1 rather than
      // inf/inf. For example, z = −800 takes the second form, exp(−800) underflows to 0, and the
      // result is 0.
      return z >= 0.0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
    case Link::probit:
      // Φ(z) written as erfc(−z/√2)/2 keeps relative accuracy deep in the lower tail.
      return 0.5 * std::erfc(-z / M_SQRT2);
    case Link::cloglog:
      // expm1 keeps precision for small PoD values as z goes far below 0.
      return -std::expm1(-std::exp(z));
    case Link::loglog:
      return std::exp(-std::exp(-z));
  }
  return kNaN;
}

double link_quantile(Link link, double p) {
  switch (link) {
    case Link::logit:
      // p = 0 or 1 give ±infinity; for example, p = 0.9 gives ln 9 ≈ 2.197.
      return std::log(p / (1.0 - p));
    case Link::probit:
      return normal_quantile(p);
    case Link::cloglog:
      return std::log(-std::log1p(-p));
    case Link::loglog:
      return -std::log(-std::log(p));
  }
  return kNaN;
}

double one_sided_z(double confidence) {
  // The negated test also rejects NaN. A level above 0.5 makes the returned point positive; for
  // example, 0.95 gives about 1.645.
  if (!(confidence > 0.5 && confidence < 1.0)) {
    throw InvalidArgument(
        fmt::format("The confidence level must lie between 0.5 and 1 (exclusive), got {}.", repr(confidence)));
  }
  return normal_quantile(confidence);
}

double PodModel::pod(double a) const {
  // With xlog a non-positive size has no logarithm and is treated as undetectable.
  if (xlog && !(a > 0.0)) return 0.0;
  return link_cdf(link, (to_prime(a, xlog) - mu) / sigma);
}

// For example, probit with μ = 1, σ = 0.5 and p = 0.9 gives 1 + 1.2816·0.5 ≈ 1.641 on a', which is
// exp ≈ 5.16 with xlog.
double PodModel::a_p(double p) const { return from_prime(mu + link_quantile(link, p) * sigma, xlog); }

double PodModel::a_p_upper_wald(double p, double confidence) const {
  const double k = one_sided_z(confidence);
  const double z = link_quantile(link, p);
  // Var(μ + zσ) taken from the covariance of (μ, σ); the max with 0 guards rounding before the
  // root.
  const double var = covariance(0, 0) + 2.0 * z * covariance(0, 1) + z * z * covariance(1, 1);
  return from_prime(mu + z * sigma + k * std::sqrt(std::max(var, 0.0)), xlog);
}

double PodModel::pod_lower_wald(double a, double confidence) const {
  // The bound a'_p + k·se(a'_p) = d + μ, with se² = V11 + 2zV12 + z²V22 and
  // a'_p = μ + zσ, is a quadratic in z once squared; the root with
  // d − zσ >= 0 is the smaller one. Without σ² > k²V22 the bound is not
  // monotone in p and no lower PoD bound follows from it.
  const double k = one_sided_z(confidence);
  // Checked after one_sided_z, so an invalid confidence still throws for sizes at or below 0.
  if (xlog && !(a > 0.0)) return 0.0;
  const double d = to_prime(a, xlog) - mu;
  const double v11 = covariance(0, 0), v12 = covariance(0, 1), v22 = covariance(1, 1);
  const double A = sigma * sigma - k * k * v22;
  // A <= 0, or NaN, means σ does not dominate its own uncertainty, and NaN marks the missing
  // bound.
  if (!(A > 0.0)) return kNaN;
  const double half_b = d * sigma + k * k * v12;  // −B/2
  const double C = d * d - k * k * v11;
  // A negative discriminant is clamped to 0, which takes the double root.
  const double disc = std::max(half_b * half_b - A * C, 0.0);
  const double z = (half_b - std::sqrt(disc)) / A;
  return link_cdf(link, z);
}

// Interpolates on a' and maps back, then pins both ends to lo and hi exactly so the exp(ln lo)
// round trip cannot move them. For example, lo = 1, hi = 100 and n = 3 with xlog give 1, 10, 100.
Eigen::VectorXd size_grid(double lo, double hi, bool xlog, int n) {
  if (n < 2) throw InvalidArgument(fmt::format("A size grid needs at least 2 points, got {}.", n));
  if (!(lo <= hi)) throw InvalidArgument(fmt::format("A size grid needs lo <= hi, got {} and {}.", repr(lo), repr(hi)));
  if (xlog && !(lo > 0.0)) {
    throw InvalidArgument(fmt::format("Cannot take the logarithm of the sizes (xlog): {} is not positive.", repr(lo)));
  }
  const double a = to_prime(lo, xlog), b = to_prime(hi, xlog);
  Eigen::VectorXd g(n);
  for (int i = 0; i < n; ++i) g(i) = from_prime(a + (b - a) * i / (n - 1), xlog);
  g(0) = lo;
  g(n - 1) = hi;
  return g;
}

PodCurve wald_pod_curve(const PodModel& model, const Eigen::VectorXd& sizes, double confidence) {
  (void)one_sided_z(confidence);
  PodCurve c{sizes, Eigen::VectorXd(sizes.size()), Eigen::VectorXd(sizes.size())};
  for (Eigen::Index i = 0; i < sizes.size(); ++i) {
    c.pod(i) = model.pod(sizes(i));
    c.pod_lower(i) = model.pod_lower_wald(sizes(i), confidence);
  }
  return c;
}

PodPoints wald_pod_points(const PodModel& model, double confidence) {
  const double k = one_sided_z(confidence);
  // a90_95 is the upper bound on a'_0.9. Its validity test below repeats the σ² > k²V22 condition
  // of pod_lower_wald.
  PodPoints p{model.a_p(0.5), model.a_p(0.9), model.a_p_upper_wald(0.9, confidence)};
  // The bound is only meaningful where it grows with p (see pod_lower_wald).
  if (!(model.sigma * model.sigma > k * k * model.covariance(1, 1))) p.a90_95 = kNaN;
  return p;
}

}  // namespace tessaron::trials
