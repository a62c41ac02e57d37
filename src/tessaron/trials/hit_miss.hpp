// Hit/miss PoD from inspection trials.
//
// Each trial records whether a flaw of size a was found (1) or missed (0).
// The model is P(hit | a) = F(β0 + β1 a') for one of four links F (logit,
// probit, complementary log-log, log-log), a' = ln a with `xlog`; (β0, β1)
// are maximum-likelihood estimates by Newton's method with step halving
// (the log-likelihood is concave for all four links), and their covariance
// is the inverse of the observed information. As a PodModel, μ = −β0/β1 and
// σ = 1/β1.
//
// The lower bound of the PoD curve comes two ways. The Wald bound is the
// delta method on a'_p (pod_model). The likelihood-ratio bound takes the
// parameter sets whose log-likelihood lies within χ²₁(2c − 1)/2 of the
// maximum (for c = 0.95 the 90 % point 2.706: a one-sided 95 % bound); the
// PoD lower bound at a is the least PoD any of them gives at a, and the
// bound on a_p the largest a_p any of them gives. Since that set is convex,
// each is a point on its boundary, found by Newton's method on the two
// conditions that define it. Both bounds are computed on a' and
// transformed back.
//
// Refused: values other than 0 and 1, data without both hits and misses,
// and perfectly separated data (every miss at or below every hit, or the
// reverse), for which the maximum-likelihood fit does not exist.
#pragma once

#include <Eigen/Core>

#include <string_view>

#include "tessaron/trials/pod_model.hpp"

namespace tessaron::trials {

/// How the lower PoD bound is computed.
enum class Bound {
  lr,    ///< likelihood ratio (profile likelihood)
  wald,  ///< delta method on a'_p
};

/// "lr" or "wald".
[[nodiscard]] std::string_view bound_name(Bound bound);
/// The bound of a name above; throws InvalidArgument for any other text.
[[nodiscard]] Bound parse_bound(std::string_view name);

struct HitMissOptions {
  bool xlog = false;  ///< analyse ln a
  Link link = Link::logit;
};

/// A maximum-likelihood hit/miss fit with the data it came from (on the analysis scale).
struct HitMissFit {
  double beta0 = 0.0;
  double beta1 = 0.0;
  Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();  ///< of (β0, β1)
  double log_likelihood = 0.0;
  int n = 0;
  int n_hits = 0;
  int iterations = 0;
  HitMissOptions options;
  Eigen::VectorXd a_prime;  ///< a' of every row
  Eigen::VectorXd hit;      ///< 0 or 1 per row
};

/// Fits the model to equal-length sizes and 0/1 outcomes. Throws
/// InvalidArgument for unequal lengths, a missing or infinite value, a
/// logarithm of a size <= 0, or an outcome other than 0 and 1;
/// ValidationError for data without both hits and misses, of one size
/// only, or perfectly separated.
[[nodiscard]] HitMissFit fit_hit_miss(const Eigen::VectorXd& size, const Eigen::VectorXd& hit,
                                      const HitMissOptions& options = {});

/// The log-likelihood of the fit's data at (β0, β1).
[[nodiscard]] double hit_miss_log_likelihood(const HitMissFit& fit, double beta0, double beta1);

/// The PoD model of a fit. Throws ValidationError when the slope is not positive.
[[nodiscard]] PodModel hit_miss_pod(const HitMissFit& fit);

/// The likelihood-ratio lower bound of the PoD at each size (size units).
[[nodiscard]] Eigen::VectorXd lr_pod_lower(const HitMissFit& fit, const Eigen::VectorXd& sizes,
                                           double confidence = 0.95);

/// The likelihood-ratio upper bound on a_p (size units), 0 < p < 1; NaN
/// when the confidence set holds slopes <= 0, so that no size reaches p
/// with confidence.
[[nodiscard]] double lr_a_p_upper(const HitMissFit& fit, double p, double confidence = 0.95);

struct HitMissAnalysisOptions {
  HitMissOptions fit{};
  Bound bound = Bound::lr;  ///< the bound of `a90_95` and of the curve's lower bound
  double confidence = 0.95;
  int grid_points = 100;
};

/// A whole hit/miss analysis.
struct HitMissAnalysis {
  HitMissFit fit;
  PodModel model;
  Bound bound = Bound::lr;
  double a50 = 0.0;
  double a90 = 0.0;
  double a90_95 = 0.0;  ///< by the chosen bound
  double a90_95_wald = 0.0;
  double a90_95_lr = 0.0;
  /// Over `grid_points` sizes from the smallest to the largest of the data
  /// and a90/95; the lower bound by the chosen bound.
  PodCurve curve;
};

[[nodiscard]] HitMissAnalysis analyse_hit_miss(const Eigen::VectorXd& size, const Eigen::VectorXd& hit,
                                               const HitMissAnalysisOptions& options = {});

}  // namespace tessaron::trials
