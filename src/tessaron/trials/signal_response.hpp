// Signal response (â versus a) from inspection trials, with censoring, and
// the false-call analysis of noise measurements.
//
// The model is â' = β0 + β1 a' + τ·e with e standard normal, a' = ln a with
// `xlog` and â' = ln â with `ylog`. Signals at or below a recording floor are
// left-censored and those at or above a saturation level right-censored:
// such a row says only that â' lies below the floor (above the saturation),
// so it enters the likelihood as Φ or 1 − Φ instead of the density (a Tobit
// model). (β0, β1, τ) are maximum-likelihood estimates, found by Newton's
// method in the parameters (β/τ, 1/τ), where the censored log-likelihood is
// concave; without censored rows the fit is the closed-form least-squares
// line and τ² = Σe²/N, with the N − 2 value reported beside it. The
// covariance of (β0, β1, τ) is the inverse of the observed information.
//
// For a decision threshold â_dec the PoD is Φ((a' − μ)/σ) with
// μ = (â'_dec − β0)/β1 and σ = τ/β1 (a PodModel with the normal link), and
// the covariance of (μ, σ) follows from that of (β0, β1, τ) by the delta
// method. Unlike the simulation-study analysis in `ahat`, bounds here are
// Wald bounds from the likelihood, not bootstrap percentiles.
//
// False calls: a normal fit of â' to signals of flaw-free sites gives the
// probability that noise exceeds the decision threshold, with a one-sided
// upper bound by the delta method, and a table of that trade-off against
// the detectable size over several thresholds.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

#include "tessaron/trials/pod_model.hpp"

namespace tessaron::trials {

struct SignalResponseOptions {
  bool xlog = false;  ///< analyse ln a
  bool ylog = false;  ///< analyse ln â (and ln of floor, saturation, threshold)
  /// Recording floor in signal units: signals at or below it are left-censored. None when absent.
  std::optional<double> left{};
  /// Saturation level in signal units: signals at or above it are right-censored. None when absent.
  std::optional<double> right{};
};

/// A maximum-likelihood signal-response fit, in transformed units.
struct SignalResponseFit {
  double beta0 = 0.0;
  double beta1 = 0.0;
  double tau = 0.0;  ///< maximum-likelihood scatter
  /// sqrt(Σe² / (N − 2)) when no row is censored; NaN otherwise.
  double tau_unbiased = 0.0;
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();  ///< of (β0, β1, τ)
  double log_likelihood = 0.0;
  int n = 0;           ///< rows
  int n_left = 0;      ///< left-censored rows
  int n_right = 0;     ///< right-censored rows
  int iterations = 0;  ///< Newton iterations (0 for the closed form)
  SignalResponseOptions options;
};

/// Fits the censored model to equal-length sizes and signals (size units,
/// signal units). Throws InvalidArgument for unequal lengths, a missing or
/// infinite value, a logarithm of a value <= 0 (censored signals are not
/// transformed), a floor not below the saturation; ValidationError for
/// fewer than 3 uncensored rows, uncensored rows of one size only, or a
/// scatter τ of zero (below 10⁻⁶ of the measured signals' spread: the
/// measured signals lie on a line that the censored ones agree with).
[[nodiscard]] SignalResponseFit fit_signal_response(const Eigen::VectorXd& size, const Eigen::VectorXd& signal,
                                                    const SignalResponseOptions& options = {});

/// The censored log-likelihood at θ = (β0, β1, τ), τ > 0, with its gradient
/// with respect to θ when `gradient` is given. Same checks as the fit,
/// except the number of uncensored rows.
[[nodiscard]] double signal_response_log_likelihood(const Eigen::VectorXd& size, const Eigen::VectorXd& signal,
                                                    const SignalResponseOptions& options, const Eigen::Vector3d& theta,
                                                    Eigen::Vector3d* gradient = nullptr);

/// The PoD model of a fit at a decision threshold (signal units). Throws
/// InvalidArgument for a threshold below the floor or above the saturation
/// (or <= 0 with ylog); ValidationError when the slope is not positive.
[[nodiscard]] PodModel signal_response_pod(const SignalResponseFit& fit, double decision);

/// The normal fit of noise signals â' (maximum likelihood: σ with divisor N).
struct NoiseFit {
  double mean = 0.0;
  double sd = 0.0;
  int n = 0;
  bool ylog = false;
};

/// Throws InvalidArgument for fewer than 2 values, a missing or infinite
/// one, a logarithm of a value <= 0, or values that are all equal.
[[nodiscard]] NoiseFit fit_noise(const Eigen::VectorXd& noise, bool ylog = false);

/// The probability of a false call, P(noise > decision), and its one-sided upper bound.
struct FalseCallRate {
  double pfp = 0.0;
  double pfp_upper = 0.0;
};

/// P(noise' > decision') = Φ(w), w = (m − d')/s, and Φ(w + z_c·se(w)) with
/// se² = (1 + w²/2) / n (the delta method on the normal fit).
[[nodiscard]] FalseCallRate false_call_rate(const NoiseFit& noise, double decision, double confidence = 0.95);

/// One decision threshold of the false-call trade-off.
struct TradeoffRow {
  double decision = 0.0;
  double pfp = 0.0;
  double pfp_upper = 0.0;
  double a50 = 0.0;
  double a90 = 0.0;
  double a90_95 = 0.0;  ///< Wald
};

/// The trade-off at each decision threshold (signal units, each within the
/// floor–saturation range). The noise must be fitted on the fit's signal
/// scale (same ylog); InvalidArgument otherwise, here and in tradeoff_decisions.
[[nodiscard]] std::vector<TradeoffRow> false_call_tradeoff(const SignalResponseFit& fit, const NoiseFit& noise,
                                                           const Eigen::VectorXd& decisions, double confidence = 0.95);

/// n thresholds evenly spaced on the analysis scale from the noise mean to
/// 4 noise standard deviations above it, clipped to the floor–saturation
/// range, with `decision` added in its place. Just `decision` when the
/// range is empty.
[[nodiscard]] Eigen::VectorXd tradeoff_decisions(const SignalResponseFit& fit, const NoiseFit& noise, double decision,
                                                 int n = 12);

/// A whole signal-response analysis at one decision threshold.
struct SignalResponseAnalysis {
  SignalResponseFit fit;
  PodModel model;
  PodPoints points;  ///< a90/95 by the Wald bound
  PodCurve curve;    ///< over `grid_points` sizes from the smallest to the largest of data and a90/95
};

struct SignalResponseAnalysisOptions {
  SignalResponseOptions fit{};
  double confidence = 0.95;
  int grid_points = 100;
};

[[nodiscard]] SignalResponseAnalysis analyse_signal_response(const Eigen::VectorXd& size, const Eigen::VectorXd& signal,
                                                             double decision,
                                                             const SignalResponseAnalysisOptions& options = {});

}  // namespace tessaron::trials
