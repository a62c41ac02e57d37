// The classical linear â-versus-a PoD analysis.
//
// Besides the generalised analysis (flexible mean model, local scatter,
// fitted error distribution), the library offers the standard
// signal-response method: a straight line of the signal â on one parameter
// of interest a, optionally after natural logarithms of either (a' = ln a,
// â' = ln â), a constant scatter τ = sqrt(Σe² / (N − 2)) around it and
// normal errors. The PoD at a is then 1 − Φ((t' − μ'(a)) / τ), t' the
// (transformed) detection threshold. Case-resampling bootstrap curves give
// 95 % bounds (2.5th and 97.5th percentiles per grid point), and the a90/95
// point is where the lower bound reaches 0.9.
//
// The bootstrap runs on a TBB arena of the requested size; each iteration
// owns its random stream (unseeded unless a seed is given, in which case
// iteration b's stream depends on the seed and b only, so the bounds do not
// depend on the worker count). Logarithms of values that are zero or below
// are refused with InvalidArgument. A line over PoI values that are all
// equal has slope 0 and the mean signal as intercept (the minimum-norm
// least-squares answer).
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "figure/figure.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/bootstrap.hpp"

namespace tessaron::ahat {

/// Which variables are taken as natural logarithms.
struct LinearTransforms {
  bool xlog = false;  ///< use ln a, for the data and the grid
  bool ylog = false;  ///< use ln â, for the data and the threshold
};

/// The line â' = intercept + slope · a'.
struct LinearModel {
  double intercept = 0.0;
  double slope = 0.0;
  [[nodiscard]] double predict(double a_prime) const { return intercept + slope * a_prime; }
};

/// A fitted line and its constant scatter.
struct LinearFit {
  LinearModel model;
  double tau = 0.0;  ///< sqrt(Σ residual² / (N − 2)), in transformed units
};

/// The PoD and the mean signal (untransformed units) over a grid.
struct LinearCurves {
  Eigen::VectorXd pod;
  Eigen::VectorXd mean;
};

/// Ordinary least squares of â' on a' with an intercept, and τ. X and y
/// have equal lengths N >= 3. Throws InvalidArgument for unequal lengths,
/// fewer than 3 points, or a logarithm of a value <= 0.
[[nodiscard]] LinearFit fit_linear_a_hat_model(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                               const LinearTransforms& transforms = {});

/// PoD = 1 − Φ((t' − μ') / τ) and the mean curve (exp(μ') with ylog) over
/// X_eval; `threshold` in untransformed signal units. With τ = 0 the PoD is
/// 1 above the threshold, 0 below and 0.5 on it. Throws InvalidArgument for
/// a logarithm of a value <= 0.
[[nodiscard]] LinearCurves compute_linear_pod_curve(const Eigen::VectorXd& X_eval, const LinearModel& model,
                                                    double tau, double threshold,
                                                    const LinearTransforms& transforms = {});

/// One bootstrap iteration: N indices drawn with replacement from `rng`,
/// line and τ refitted on those pairs, PoD over X_eval returned.
[[nodiscard]] Eigen::VectorXd _single_linear_bootstrap_step(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                                            const Eigen::VectorXd& X_eval, double threshold,
                                                            const LinearTransforms& transforms, Rng& rng);

struct LinearBootstrapOptions {
  bool xlog = false;
  bool ylog = false;
  int n_boot = 1000;              ///< iterations, at least 1
  std::optional<int> n_jobs{};    ///< absent or 1: the calling thread; -1: cores - 1 (>= 1); k: k workers
  /// Makes the bounds repeat (iteration b draws from a stream of (seed, b));
  /// absent: every run draws afresh.
  std::optional<std::uint64_t> seed{};
};

/// The 2.5th and 97.5th percentiles per grid point of n_boot bootstrap PoD
/// curves. Throws InvalidArgument for n_boot < 1, a bad n_jobs, or any error
/// of an iteration.
[[nodiscard]] pod::PodBounds bootstrap_linear_pod_ci(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                                     const Eigen::VectorXd& X_eval, double threshold,
                                                     const LinearBootstrapOptions& options = {});

struct LinearSignalOptions {
  bool xlog = false;  ///< logarithmic x axis
  bool ylog = false;  ///< logarithmic y axis; mean and band drawn back in signal units
  std::string poi_name = "Parameter of Interest";
  figure::Axes* ax = nullptr;  ///< panel to draw on; a new 8 × 6 figure when null
};

/// The data, the fitted mean line, the threshold and the ±2τ band (in
/// transformed units, drawn back in signal units). Returns the panel, which
/// keeps its figure alive.
[[nodiscard]] std::shared_ptr<figure::Axes> plot_linear_signal_model(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                                                     const Eigen::VectorXd& X_eval,
                                                                     const LinearModel& model, double threshold,
                                                                     double tau, const LinearSignalOptions& options = {});

/// Bounds and curves of one analysis, over the grid X_eval.
struct LinearPodCurves {
  Eigen::VectorXd mean_response;  ///< mean signal, untransformed units
  Eigen::VectorXd pod;
  Eigen::VectorXd ci_lower;
  Eigen::VectorXd ci_upper;
};

/// The record SimulationStudy::linear_pod keeps in `linear_pod_results`.
struct LinearPodResults {
  std::string poi_col;
  double threshold = 0.0;  ///< as given, untransformed
  bool xlog = false;
  bool ylog = false;
  Eigen::VectorXd X;       ///< PoI values of the clean data, untransformed
  Eigen::VectorXd y;       ///< outcome values of the clean data, untransformed
  Eigen::VectorXd X_eval;  ///< 100 evenly spaced values from min(X) to max(X)
  LinearModel model;
  double tau = 0.0;
  LinearPodCurves curves;
  /// Where the PoD curve first reaches 0.5 and 0.9, and where the lower
  /// bound first reaches 0.9 (calculate_reliability_point); NaN when never.
  double a50 = std::numeric_limits<double>::quiet_NaN();
  double a90 = std::numeric_limits<double>::quiet_NaN();
  double a90_95 = std::numeric_limits<double>::quiet_NaN();
  /// The bootstrap that made the bounds: its iterations and seed (absent: unseeded).
  int n_boot = 0;
  std::optional<std::uint64_t> seed{};
};

}  // namespace tessaron::ahat
