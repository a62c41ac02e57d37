// PoD integration: probabilities of detection over a grid of the parameters
// of interest, averaged over the nuisance inputs.
//
// At a point x the signal is mean(x) + sigma(x) * e with e drawn from the
// fitted error distribution, so PoD(x, t) = 1 - F((t - mean(x)) / sigma(x)).
// `compute_multi_dim_pod` reports it on a grid of the PoIs: active nuisances
// (min != max) are integrated out by averaging over a Latin hypercube of
// draws seeded with 42 and shared by every grid point (common random
// numbers keep the curve smooth and the result repeatable); slices (min ==
// max) are held at their value. With no active nuisance the whole grid and
// every threshold are evaluated in one vectorised pass.
//
// Kernel sums are never formed point by point: the Gaussian kernel factors
// into a grid part (PoI and slice coordinates, which do not vary over the
// draws) and a draw part (active nuisance coordinates), so the noise model's
// sums over grid x draws x data become matrix products of (draws x data) by
// (data x grid); the Kriging mean factors the same way and a polynomial
// mean splits its terms into grid and draw monomials, slice monomials being
// constants. The draws are cut into fixed chunks that run in parallel and
// are summed in chunk order, so results do not depend on the thread count.
// No grid x draws x data tensor is ever held in memory.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::integration {

/// Nuisance inputs in order: name -> (min, max). min == max is a slice.
using NuisanceRanges = OrderedMap<std::string, std::pair<double, double>>;

struct MultiDimPodOptions {
  int n_mc_samples = 3000;                 ///< Monte Carlo draws per grid point (used when a nuisance is active)
  std::vector<std::string> feature_names{};  ///< all model inputs in model column order; empty means absent
  std::vector<std::string> poi_names{};      ///< PoI names in grid column order; empty means absent
  /// Seed of compute_multi_dim_pod's nuisance draws (the resample
  /// integrator below always draws with 42).
  std::uint64_t draw_seed = 42;
};

/// One PoD value and one mean response per grid point.
struct PodCurve {
  Eigen::VectorXd pod;
  Eigen::VectorXd mean;
};

/// PoD per grid point (rows) and threshold (columns), and the mean per grid point.
struct PodSpectrum {
  Eigen::MatrixXd pod;
  Eigen::VectorXd mean;
};

/// PoD for one threshold over the N x q grid `poi_grid`. The noise model is
/// (X_train, residuals, bandwidth); the model and X_train have q + m input
/// columns (m = number of nuisance entries). Columns are placed by name when
/// both feature_names and poi_names are given, otherwise grid columns first
/// and nuisances after in map order. Throws InvalidArgument for a name not
/// among feature_names, mismatched shapes, a non-positive bandwidth,
/// non-finite noise-model data or nuisance ranges. Where sigma is 0 the PoD
/// is exactly 1 (mean above t), 0 (below) or NaN (equal).
[[nodiscard]] PodCurve compute_multi_dim_pod(const Eigen::MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                             const pod::MeanModel& model, const Eigen::MatrixXd& X_train,
                                             const Eigen::VectorXd& residuals, double bandwidth,
                                             const pod::DistributionInfo& dist_info, double threshold,
                                             const MultiDimPodOptions& options = {});

/// As above for a vector of thresholds at the cost of one: column k of the
/// PoD matrix belongs to thresholds[k]. A one-element vector gives N x 1.
[[nodiscard]] PodSpectrum compute_multi_dim_pod(const Eigen::MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                                const pod::MeanModel& model, const Eigen::MatrixXd& X_train,
                                                const Eigen::VectorXd& residuals, double bandwidth,
                                                const pod::DistributionInfo& dist_info,
                                                const std::vector<double>& thresholds,
                                                const MultiDimPodOptions& options = {});

/// The nuisance draws used by compute_multi_dim_pod: one column per entry in
/// map order. With an active entry, a Latin hypercube of n_mc_samples points
/// from a generator seeded with 42 scaled to each range (slices keep their
/// value); otherwise a single row of the fixed values. Another seed gives
/// another hypercube of the same kind.
[[nodiscard]] Eigen::MatrixXd nuisance_draws(const NuisanceRanges& nuisance_ranges, int n_mc_samples,
                                             std::uint64_t seed = 42);

namespace detail {

/// The integration engine with a multiplicity per noise-model data row
/// (row_weights; each row counts that many times in the kernel sums), so
/// that resamples with repeated rows can be integrated on their distinct
/// rows. Returns the N x T PoD matrix; `mean` receives the mean curve.
[[nodiscard]] Eigen::MatrixXd integrate_weighted(const Eigen::MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                                 const pod::MeanModel& model, const Eigen::MatrixXd& X_train,
                                                 const Eigen::VectorXd& residuals, const Eigen::VectorXd& row_weights,
                                                 double bandwidth, const pod::DistributionInfo& dist_info,
                                                 std::span<const double> thresholds, const MultiDimPodOptions& options,
                                                 Eigen::VectorXd& mean);

/// Mean model of one resample, on rows of the resampler's data.
struct ResampleMean {
  const pod::PolynomialFit* polynomial = nullptr;  ///< the refitted polynomial; or, for Kriging:
  double prior_mean = 0.0;                         ///< the constant prior mean
  std::span<const double> weights{};               ///< posterior-mean weight of each listed row (kernel constant excluded)
};

/// PoD curves of many resamples of one data set (the bootstrap): grid,
/// nuisance draws, bandwidth and distribution are shared, and every
/// resample's noise-model rows are rows of X. The kernel factors of all rows
/// of X (grid side and draw side, for the noise model and for a Kriging mean
/// with a fixed length scale) are computed once here; a resample only
/// changes the per-row weights, so each curve costs matrix products with
/// fixed operands. `curve` is safe to call from several threads at once.
class ResampleIntegrator {
 public:
  /// `structure` is the mean model's: a polynomial degree or a Kriging
  /// kernel (its length scale fixes the mean's kernel factors). X has one
  /// column per model input (grid columns + nuisance entries); the draw
  /// count and names are taken from `options`. Throws as
  /// compute_multi_dim_pod does for names, shapes, bandwidth and data.
  /// A polynomial's refits must all use `polynomial_scaling` (the grid
  /// and draw monomials are formed once, in those scaled coordinates).
  ResampleIntegrator(const Eigen::MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges, const Eigen::MatrixXd& X,
                     double bandwidth, const pod::DistributionInfo& dist_info, const pod::ModelParams& structure,
                     const MultiDimPodOptions& options, const pod::InputScaling& polynomial_scaling = {});
  ~ResampleIntegrator();
  ResampleIntegrator(const ResampleIntegrator&) = delete;
  ResampleIntegrator& operator=(const ResampleIntegrator&) = delete;

  /// PoD per grid point for one threshold, the noise model's data being
  /// rows[k] of X counted counts[k] times with residual residuals[k]; for a
  /// Kriging mean, mean.weights[k] belongs to rows[k] as well.
  [[nodiscard]] Eigen::VectorXd curve(std::span<const Eigen::Index> rows, const Eigen::VectorXd& counts,
                                      const Eigen::VectorXd& residuals, const ResampleMean& mean, double threshold) const;

  /// For `curves` curves of large data: replaces the draw side of the
  /// noise model's kernel by verified low-rank factors when they repay
  /// their set-up over that many curves, so a curve costs rank x rows
  /// instead of draws x rows. Whether they can pay is decided before
  /// anything is built (pod::plan_low_rank, from the bandwidth against the
  /// spread of draws and data); the skeleton is then sought on a sample of
  /// about twice its expected rank and given up as soon as it exceeds the
  /// rank that pays. A kernel sum is taken from the factors only where its
  /// error is proven below 1e-9 of its value, and recomputed exactly
  /// elsewhere. Returns whether the factors are used (not for small data,
  /// few draws or curves, or a kernel without a useful low-rank form, e.g.
  /// a small bandwidth against the nuisances' spread).
  bool use_low_rank_draws(std::size_t curves);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace tessaron::integration

namespace tessaron::pod {

/// PoD at fully specified evaluation rows (every input column), one
/// threshold, no integration: mean from the model, sigma from
/// predict_local_std(X, residuals, X_eval, bandwidth), PoD = 1 - F((t - mean) / sigma).
[[nodiscard]] integration::PodCurve compute_pod_curve(const Eigen::MatrixXd& X_eval, const MeanModel& mean_model,
                                                      const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                                      double bandwidth, const DistributionInfo& dist_info,
                                                      double threshold);

}  // namespace tessaron::pod
