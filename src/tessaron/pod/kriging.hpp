// Kriging hyperparameter search: choosing the kernel of a Gaussian process.
//
// The Kriging mean model (mean_model.hpp) has the kernel
// k(x, x') = c * exp(-|x - x'|^2 / (2 l^2)) plus a fixed noise term alpha on
// the training diagonal, and the training outcomes' mean as its constant
// prior mean. This module chooses c and l by maximising the log marginal
// likelihood of the training rows with a bounded quasi-Newton method
// (L-BFGS on (log c, log l), analytic gradient), started once from the
// initial kernel and then from seeded log-uniform starting points; the best
// run is kept. The final model is built by `fit_kriging_fixed`.
//
// Several searches (the folds of a cross-validation and the fit on all rows)
// can be run in one parallel batch; every run owns its buffers and its start
// point, and the best run per search is chosen in start order, so results do
// not depend on the number of threads.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessaron/pod/mean_model.hpp"
#include "tessaron/random.hpp"

namespace tessaron::pod {

/// Search box of the kernel hyperparameters (raw units, not logarithms).
struct KrigingBounds {
  double constant_lower = 1e-05;     ///< lower bound of c
  double constant_upper = 1000000.0; ///< upper bound of c
  double length_lower = 0.001;       ///< lower bound of l (input units)
  double length_upper = 100000.0;    ///< upper bound of l (input units)
};

/// Settings of one kernel search.
struct KrigingSearchOptions {
  KrigingKernel initial{};        ///< start of the first run (c = 1, l = 1)
  KrigingBounds bounds{};         ///< the search box
  int n_restarts = 0;             ///< further runs from log-uniform random starts
  std::uint64_t seed = kDefaultSeed;  ///< seed of the start points, fresh at each search
  int max_evaluations = 150;      ///< likelihood evaluations per run at most
  double ftol_rel = 1e-7;         ///< relative change of the likelihood that ends a run
  double xtol_rel = 0.0;          ///< relative change of (log c, log l) that ends a run (0: unused)
};

/// The noise term used by the Kriging candidates: 0.01 times the
/// population variance of y (outcome units squared); 0 for no values.
[[nodiscard]] double kriging_noise(const Eigen::VectorXd& y);

/// Log marginal likelihood of (X, y) under the kernel (prior mean = mean of
/// y, noise alpha on the diagonal). When `gradient` is given it receives the
/// derivatives with respect to (log c, log l).
[[nodiscard]] double kriging_log_marginal_likelihood(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                     const KrigingKernel& kernel, double alpha,
                                                     std::array<double, 2>* gradient = nullptr);

/// The start points of a search: the initial kernel, then `n_restarts`
/// points drawn log-uniformly within the bounds from a stream seeded with
/// `seed`.
[[nodiscard]] std::vector<KrigingKernel> kriging_start_points(const KrigingSearchOptions& options);

/// One data set whose kernel is to be searched, with its own restart count.
struct KrigingSearch {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  int n_restarts = 0;
};

/// Result of one kernel search.
struct KrigingSearchResult {
  KrigingKernel kernel;
  double log_marginal_likelihood = 0.0;
  int n_evaluations = 0;  ///< likelihood evaluations over all runs
};

/// Searches the kernel of every data set, all runs in one parallel loop.
/// `options.n_restarts` is ignored: each search carries its own count.
/// Data sets whose outcomes are all equal keep the initial kernel (every
/// kernel predicts the same constant there).
[[nodiscard]] std::vector<KrigingSearchResult> search_kriging_kernels(const std::vector<KrigingSearch>& searches,
                                                                      double alpha,
                                                                      const KrigingSearchOptions& options = {});

/// Searches the kernel for (X, y) and fits the Gaussian process with it.
[[nodiscard]] KrigingFit fit_kriging(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double alpha,
                                     const KrigingSearchOptions& options = {});

}  // namespace tessaron::pod
