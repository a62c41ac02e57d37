// Kriging hyperparameter search: choosing the kernel of a Gaussian process.
//
// The Kriging mean model (mean_model.hpp) has the kernel
// k(x, x') = c * exp(-|x - x'|^2 / (2 l^2)) plus a noise term alpha on the
// training diagonal, and the training outcomes' mean as its constant prior
// mean. The noise term is r times the population variance of the training
// outcomes. This module chooses c, l and r by maximising the log marginal
// likelihood of the training rows; the final model is built by
// `fit_kriging_fixed`.
//
// The search costs one O(n^3) factorisation per length scale tried, not one
// per likelihood evaluation. For a fixed l the covariance is
// c R + alpha I with R the correlation matrix, so one symmetric
// eigendecomposition R = Q diag(lambda) Q^T and the projections z = Q^T y
// give the likelihood of every (c, r) in O(n):
//   -1/2 sum z_i^2 / (c lambda_i + alpha) - 1/2 sum log(c lambda_i + alpha).
// Writing alpha = g c, the best c for a given ratio g is closed-form
// (clamped to the box), so (c, r) come from a one-dimensional search over g
// that is exact to working precision. Only l is left to an outer search: a
// scan of log l over the range where the kernel changes anything, then
// Brent's method around every local maximum of the scan. A search given the
// length scale of a related search (the folds of a cross-validation, given
// the fit on all rows) starts there and searches locally instead of
// scanning. Only the eigenvalues and z are formed (tridiagonalisation plus
// implicit QR with the rotations applied to one vector), never the
// eigenvectors.
//
// A fixed noise share would let noisy data pull the length scale down until
// the mean interpolates the scatter; fitting r lets the likelihood explain
// scatter as noise. Its lower bound 0.01 keeps noise-free data where a fixed
// share of 0.01 put them.
//
// Several searches can run in one parallel batch; every evaluation owns its
// buffers and the choices depend only on the values found, so results do not
// depend on the number of threads.
#pragma once

#include <Eigen/Core>

#include <array>
#include <optional>
#include <vector>

#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

/// Search box of the kernel hyperparameters (raw units, not logarithms).
/// Equal noise bounds hold r fixed.
struct KrigingBounds {
  double constant_lower = 1e-05;     ///< lower bound of c
  double constant_upper = 1000000.0; ///< upper bound of c
  double length_lower = 0.001;       ///< lower bound of l (input units)
  double length_upper = 100000.0;    ///< upper bound of l (input units)
  double noise_ratio_lower = 0.01;   ///< lower bound of r
  double noise_ratio_upper = 1.0;    ///< upper bound of r
};

/// Settings of one kernel search.
struct KrigingSearchOptions {
  KrigingKernel initial{};  ///< kernel kept for constant outcomes (c = 1, l = 1, r = 0.01)
  KrigingBounds bounds{};   ///< the search box
  /// Length scales per decade in the scan of a search without a warm start.
  int scan_per_decade = 3;
  /// Half-width of the first bracket of a warm-started search, in decades of l.
  double warm_half_width = 0.03;
  /// Precision of log l at which Brent's method stops (absolute, in log l).
  double log_length_tolerance = 1e-6;
};

/// The smallest noise term of the Kriging candidates: 0.01 times the
/// population variance of y (outcome units squared); 0 for no values.
[[nodiscard]] double kriging_noise(const Eigen::VectorXd& y);

/// Log marginal likelihood of (X, y) under the kernel's c and l (prior mean
/// = mean of y) with the noise alpha on the diagonal (the kernel's
/// noise_ratio is not used). When `gradient` is given it receives the
/// derivatives with respect to (log c, log l, log alpha); the last is also
/// the derivative with respect to log r.
[[nodiscard]] double kriging_log_marginal_likelihood(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                     const KrigingKernel& kernel, double alpha,
                                                     std::array<double, 3>* gradient = nullptr);

/// One data set whose kernel is to be searched.
struct KrigingSearch {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  /// Length scales of the local maxima of a related search (for example the
  /// fit on all rows, for one of its cross-validation folds): when given,
  /// the search looks locally around each instead of scanning the whole
  /// range of l, and keeps the best.
  std::vector<double> warm_lengths{};
};

/// Result of one kernel search.
struct KrigingSearchResult {
  KrigingKernel kernel;
  double log_marginal_likelihood = 0.0;
  /// O(n^3) likelihood evaluations: one per length scale tried (each gives
  /// the likelihood of every c and r) plus the final one at the kernel chosen.
  int n_evaluations = 0;
  /// Length scales of the local maxima of the likelihood found, the best
  /// first: the starting points for searches on related data.
  std::vector<double> mode_lengths;
};

/// Searches the kernel (c, l and r) of every data set, in parallel; alpha =
/// r x the population variance of the data set's y. The likelihood reported
/// is evaluated directly (Cholesky) at the kernel chosen. Data sets whose
/// outcomes are all equal keep the initial kernel (every kernel predicts the
/// same constant there).
[[nodiscard]] std::vector<KrigingSearchResult> search_kriging_kernels(const std::vector<KrigingSearch>& searches,
                                                                      const KrigingSearchOptions& options = {});

/// Searches the kernel for (X, y) and fits the Gaussian process with it.
[[nodiscard]] KrigingFit fit_kriging(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                     const KrigingSearchOptions& options = {});

}  // namespace tessaron::pod
