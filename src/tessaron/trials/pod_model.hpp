// The PoD curve of an inspection trial as a location-scale model on a'.
//
// Both classical trial analyses end in the same shape: on the analysis
// scale a' (ln a with `xlog`, else a) the PoD is F((a' − μ) / σ) for a
// distribution function F (the normal one for signal response, one of four
// links for hit/miss), so the size detected with probability p is
// a'_p = μ + F⁻¹(p) σ. This module holds that model with the covariance of
// (μ, σ), the Wald (delta-method) upper bound on a'_p and the matching lower
// bound of the PoD curve, and the size grids the curves are drawn on. The
// fits that produce μ, σ and their covariance live in signal_response and
// hit_miss; the likelihood-ratio bound of hit/miss lives there too, since it
// needs the data.
#pragma once

#include <Eigen/Core>

#include <string>
#include <string_view>

namespace tessaron::trials {

/// The distribution function F of a PoD model, F(z) for z on the linear
/// predictor's scale.
enum class Link {
  logit,    ///< 1 / (1 + exp(−z))
  probit,   ///< Φ(z), the standard normal
  cloglog,  ///< 1 − exp(−exp(z)): complementary log-log
  loglog,   ///< exp(−exp(−z))
};

/// "logit", "probit", "cloglog" or "loglog".
[[nodiscard]] std::string_view link_name(Link link);
/// The link of a name above; throws InvalidArgument for any other text.
[[nodiscard]] Link parse_link(std::string_view name);
/// F(z).
[[nodiscard]] double link_cdf(Link link, double z);
/// F⁻¹(p) for 0 < p < 1.
[[nodiscard]] double link_quantile(Link link, double p);

/// The one-sided standard normal point of a confidence level (1.645 for
/// 0.95). Throws InvalidArgument unless 0.5 < confidence < 1.
[[nodiscard]] double one_sided_z(double confidence);

/// PoD(a) = F((a' − μ) / σ), a' = ln a with `xlog`, with the covariance of
/// (μ, σ) for bounds.
struct PodModel {
  Link link = Link::probit;
  bool xlog = false;
  double mu = 0.0;                                       ///< location on a'
  double sigma = 1.0;                                    ///< scale on a', > 0
  Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();  ///< of (μ, σ)

  /// The PoD at size a (0 for a <= 0 with xlog).
  [[nodiscard]] double pod(double a) const;
  /// The size detected with probability p, 0 < p < 1, in size units.
  [[nodiscard]] double a_p(double p) const;
  /// The one-sided upper bound a'_p + z_c · se(a'_p) by the delta method,
  /// back in size units.
  [[nodiscard]] double a_p_upper_wald(double p, double confidence = 0.95) const;
  /// The lower bound of the PoD at size a that matches a_p_upper_wald: the
  /// p whose bound a_p_upper_wald(p) equals a. NaN when σ is not
  /// significantly positive (σ <= z_c · se(σ)): the bound has no such p.
  [[nodiscard]] double pod_lower_wald(double a, double confidence = 0.95) const;
};

/// The PoD and its lower bound over sizes (size units).
struct PodCurve {
  Eigen::VectorXd size;
  Eigen::VectorXd pod;
  Eigen::VectorXd pod_lower;
};

/// The a50, a90 and a90/95 points, in size units; NaN where a bound does not
/// exist.
struct PodPoints {
  double a50 = 0.0;
  double a90 = 0.0;
  double a90_95 = 0.0;
};

/// n sizes from lo to hi (both included), evenly spaced on the analysis
/// scale (geometrically with xlog). Requires n >= 2, lo <= hi (and lo > 0 with xlog).
[[nodiscard]] Eigen::VectorXd size_grid(double lo, double hi, bool xlog, int n = 100);

/// The PoD and its Wald lower bound over `sizes`.
[[nodiscard]] PodCurve wald_pod_curve(const PodModel& model, const Eigen::VectorXd& sizes, double confidence = 0.95);

/// a50, a90 and the Wald a90/95 of a model.
[[nodiscard]] PodPoints wald_pod_points(const PodModel& model, double confidence = 0.95);

}  // namespace tessaron::trials
