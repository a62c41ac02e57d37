// Bootstrap confidence bounds of the PoD and the a90/95 point.
//
// A case-resampling percentile bootstrap: the data rows are drawn with
// replacement, the mean model of the same structure is refitted (same
// polynomial degree; for Kriging the fitted kernel held fixed and only the
// noise term alpha = 0.01 * var(resampled y) following the resample), the
// residuals are recomputed, and the PoD is integrated again with 1000
// nuisance draws. Bandwidth, error distribution, grid, threshold and
// nuisance ranges stay those of the full fit. The 2.5th and 97.5th
// percentiles per grid point are the 95 % bounds; the a90/95 point is where
// the running maximum of the lower bound first reaches 0.9.
//
// A resample only repeats or drops rows of the data, and every integration
// uses the same seeded nuisance draws, so the kernel factors of all rows
// (and, for Kriging, the kernel matrix of all rows) are computed once per
// call; an iteration picks its distinct rows with their counts, refits (a
// Kriging refit solves (K_uu + alpha C^-1) v = y_u - mean on the distinct
// rows, C the counts, which has the posterior mean of the full resample)
// and integrates with matrix products of fixed operands.
//
// Iterations run on a TBB arena of the requested number of workers; each
// iteration owns its random stream (freshly seeded, so every run differs,
// unless a seed is given: then iteration b draws from a stream of (seed, b))
// and its buffers, so results do not depend on which thread ran what.
//
// A BootstrapScheme other than the default estimates more afresh in every
// iteration (bandwidth, error distribution, nuisance draws, or new outcomes
// instead of resampled rows). Those iterations refit and integrate through
// the general engine; the coverage check uses them to measure what the
// fixed parts of the analysis' bootstrap do to its bounds.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessaron/base/random.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

/// Monte Carlo draws per grid point in each bootstrap integration.
inline constexpr int kBootstrapDraws = 1000;

/// Progress of a long job: (iterations done, total).
using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;

/// What a bootstrap iteration estimates afresh besides the mean model. The
/// analysis' bootstrap estimates none of these again (every field false);
/// the others serve the coverage check's search for what narrows the
/// bounds, and cost more per iteration.
struct BootstrapScheme {
  /// Choose the bandwidth again by leave-one-out cross-validation on the
  /// resample (each row left out with all of its copies).
  bool refit_bandwidth = false;
  /// Infer the error distribution again from the resample's residuals.
  bool refit_distribution = false;
  /// Integrate with a new hypercube of nuisance draws in every iteration.
  bool fresh_draws = false;
  /// Instead of resampling rows: keep every row once and draw new outcomes
  /// mean(x) + sigma(x) * e from the fit on all rows (e from the error
  /// distribution), so no refit sees duplicated rows.
  bool parametric = false;

  [[nodiscard]] bool is_default() const { return !refit_bandwidth && !refit_distribution && !fresh_draws && !parametric; }
};

struct BootstrapOptions {
  int n_boot = 1000;                             ///< iterations, at least 1
  integration::NuisanceRanges nuisance_ranges{};   ///< as for compute_multi_dim_pod; empty: none
  std::optional<int> n_jobs{};                     ///< absent or 1: serial in the caller; -1: cores - 1 (>= 1); k: k workers
  std::vector<std::string> feature_names{};      ///< model input names; empty means absent
  std::vector<std::string> poi_names{};          ///< PoI names in grid column order; empty means absent
  ProgressCallback progress{};                     ///< called after each iteration; when empty, progress goes to stderr
  const std::atomic<bool>* cancel = nullptr;     ///< when set to true, the bootstrap stops and throws Error
  /// Makes the iterations repeat (iteration b draws from a stream seeded by
  /// (seed, b), whatever the worker count); absent: every iteration draws
  /// from a fresh, unseeded stream.
  std::optional<std::uint64_t> seed{};
  BootstrapScheme scheme{};  ///< default: the analysis' bootstrap
  /// The leverage of the fit on all rows (leverage_of); empty: none.
  /// Given, every iteration brings its residuals to the errors' scale as
  /// the analysis did: a row with c copies in the resample is divided by
  /// the square root of resampled_residual_share(h, q, c, m2), m2 the
  /// resample's mean square count.
  Leverage leverage{};
};

/// Lower and upper 95 % bounds, one value per grid point.
struct PodBounds {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

/// Number of workers for an n_jobs value: absent or 1 -> 1; -1 -> cores - 1
/// (at least 1; 1 when the core count is unknown); k >= 1 -> k. Throws
/// InvalidArgument for 0 or values below -1.
[[nodiscard]] int bootstrap_worker_count(std::optional<int> n_jobs);

/// 2.5th and 97.5th percentiles (linear interpolation) per grid point of
/// n_boot bootstrap PoD curves. model_type is "Polynomial" (model_params the
/// degree) or "Kriging" (model_params the fitted kernel). Throws
/// InvalidArgument for n_boot < 1, an unknown model type or mismatched
/// parameters, or any error of an iteration (the first one ends the run);
/// Error("Bootstrap cancelled") when the cancel flag is raised.
[[nodiscard]] PodBounds bootstrap_pod_ci(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const Eigen::MatrixXd& X_eval, double threshold,
                                         const std::string& model_type, const ModelParams& model_params,
                                         double bandwidth, const DistributionInfo& dist_info,
                                         const BootstrapOptions& options = {});

/// The n_boot bootstrap PoD curves themselves, one row per iteration in
/// iteration order, for callers that need other percentiles than the 95 %
/// bounds. Same arguments and errors as bootstrap_pod_ci.
[[nodiscard]] Eigen::MatrixXd bootstrap_pod_curves(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                   const Eigen::MatrixXd& X_eval, double threshold,
                                                   const std::string& model_type, const ModelParams& model_params,
                                                   double bandwidth, const DistributionInfo& dist_info,
                                                   const BootstrapOptions& options = {});

/// Percentile p (0 to 100, linear interpolation between order statistics)
/// of every column of `curves` (iterations x grid points).
[[nodiscard]] Eigen::VectorXd curve_percentile(const Eigen::MatrixXd& curves, double p);

/// A random stream for item `index` of a job seeded with `seed`: the same
/// numbers whichever thread runs the item.
[[nodiscard]] Rng item_stream(std::uint64_t seed, std::uint64_t index);

struct BootstrapStepOptions {
  std::vector<std::string> feature_names{};  ///< model input names; empty means absent
  std::vector<std::string> poi_names{};      ///< PoI names; empty means absent
};

/// One bootstrap iteration: n_samples row indices drawn with replacement
/// from `rng`, the model refitted on them, residuals recomputed, and the PoD
/// curve over X_eval integrated with 1000 draws. Returns that curve.
[[nodiscard]] Eigen::VectorXd _single_bootstrap_step(const Eigen::MatrixXd& X_2d, const Eigen::VectorXd& y,
                                                     const Eigen::MatrixXd& X_eval, double threshold,
                                                     const std::string& model_type, const ModelParams& model_params,
                                                     double bandwidth, const DistributionInfo& dist_info,
                                                     const integration::NuisanceRanges& nuisance_ranges,
                                                     std::size_t n_samples, Rng& rng,
                                                     const BootstrapStepOptions& options = {});

/// The grid value at which the running maximum of ci_lower first reaches
/// target_pod, interpolated linearly between grid points; the first grid
/// value when the curve starts above the target; NaN when the target is
/// never reached. X_eval ascending, same length as ci_lower.
[[nodiscard]] double calculate_reliability_point(std::span<const double> X_eval, std::span<const double> ci_lower,
                                                 double target_pod = 0.9);

}  // namespace tessaron::pod
