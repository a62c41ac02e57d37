// Kriging hyperparameter search: choosing the kernel of a Gaussian process.
//
// The Kriging mean model (mean_model.hpp) has the kernel
// k(x, x') = c * exp(-|x - x'|^2 / (2 l^2)) plus a noise term alpha on the
// training diagonal, and the training outcomes' mean as its constant prior
// mean. The noise term is r times the population variance of the training
// outcomes. This module chooses c, l and r by maximising the log marginal
// likelihood of the training rows with a bounded quasi-Newton method
// (L-BFGS on (log c, log l, log r), analytic gradient), started once from
// the initial kernel and then from seeded log-uniform starting points; the
// best run is kept. The final model is built by `fit_kriging_fixed`.
//
// A fixed noise share would let noisy data pull the length scale down until
// the mean interpolates the scatter; fitting r lets the likelihood explain
// scatter as noise. Its lower bound 0.01 keeps noise-free data where a fixed
// share of 0.01 put them.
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
  KrigingKernel initial{};        ///< start of the first run (c = 1, l = 1, r = 0.01)
  KrigingBounds bounds{};         ///< the search box
  int n_restarts = 0;             ///< further runs from log-uniform random starts
  std::uint64_t seed = kDefaultSeed;  ///< seed of the start points, fresh at each search
  int max_evaluations = 150;      ///< likelihood evaluations per run at most
  double ftol_rel = 1e-7;         ///< relative change of the likelihood that ends a run
  double xtol_rel = 0.0;          ///< relative change of (log c, log l) that ends a run (0: unused)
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

/// The start points of a search: the initial kernel, then `n_restarts`
/// points drawn log-uniformly within the bounds (c, l and r in turn) from a
/// stream seeded with `seed`.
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

/// Searches the kernel (c, l and r) of every data set, all runs in one
/// parallel loop; alpha = r x the population variance of the data set's y.
/// `options.n_restarts` is ignored: each search carries its own count.
/// Data sets whose outcomes are all equal keep the initial kernel (every
/// kernel predicts the same constant there).
[[nodiscard]] std::vector<KrigingSearchResult> search_kriging_kernels(const std::vector<KrigingSearch>& searches,
                                                                      const KrigingSearchOptions& options = {});

/// Searches the kernel for (X, y) and fits the Gaussian process with it.
[[nodiscard]] KrigingFit fit_kriging(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                     const KrigingSearchOptions& options = {});

}  // namespace tessaron::pod
