// Kriging hyperparameter search: likelihood, gradient, optimiser, start points.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <Eigen/LU>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/kriging.hpp"

namespace tp = tessaron::pod;

namespace {

// Log marginal likelihood written straight from its definition with a
// general LU factorisation: independent of the blocked Cholesky path.
double reference_lml(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double c, double l, double alpha) {
  // Fills the squared-exponential covariance c * exp(-d^2 / (2 l^2)) entry by entry; the matrix is
  // symmetric, but both halves are computed so nothing depends on a triangle.
  const Eigen::Index n = X.rows();
  Eigen::MatrixXd K(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      // A pair whose distance equals l gets c * exp(-0.5), about 0.61 c; a pair 3 l apart gets
      // about 0.011 c.
      K(i, j) = c * std::exp(-(X.row(i) - X.row(j)).squaredNorm() / (2.0 * l * l));
    }
  }
  // The noise alpha on the diagonal keeps K invertible even when rows coincide, so the LU solve
  // and the log determinant stay finite.
  K.diagonal().array() += alpha;
  // The likelihood is of deviations from the outcome mean, which matches the fit's prior_mean
  // being y.mean().
  const Eigen::VectorXd yc = y.array() - y.mean();
  Eigen::FullPivLU<Eigen::MatrixXd> lu(K);
  double log_det = 0.0;
  // With full pivoting the determinant is the product of U's diagonal up to a sign from the
  // permutations; taking abs drops that sign, and K is positive definite, so its determinant is
  // positive anyway.
  for (Eigen::Index i = 0; i < n; ++i) log_det += std::log(std::abs(lu.matrixLU()(i, i)));
  // The multivariate normal log density of yc with covariance K: quadratic form, half the log
  // determinant, and the n/2 log(2 pi) constant.
  return -0.5 * yc.dot(lu.solve(yc)) - 0.5 * log_det - 0.5 * static_cast<double>(n) * std::log(2.0 * M_PI);
}

struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

// Inputs are uniform on [0, 4) per column, and the outcome sums sin(x_j) weighted by j + 1 plus a
// little noise; the same seed always gives the same data.
Data smooth_data(Eigen::Index n, Eigen::Index p, std::uint64_t seed) {
  tessaron::Rng rng(seed);
  Data d{Eigen::MatrixXd(n, p), Eigen::VectorXd(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index j = 0; j < p; ++j) {
      d.X(i, j) = 4.0 * tessaron::uniform01(rng);
      s += std::sin(d.X(i, j)) * static_cast<double>(j + 1);
    }
    // 0.05 * (u - 0.5) keeps the noise within plus or minus 0.025.
    d.y(i) = s + 0.05 * (tessaron::uniform01(rng) - 0.5);
  }
  return d;
}

// One likelihood check: n rows, kernel constant c, length l, and alpha passed as the absolute
// diagonal noise rather than a ratio.
struct LikelihoodCase {
  const char* name;
  Eigen::Index n;
  double c;
  double l;
  double alpha;
  double x_scale = 1.0;  // spreads the rows apart
};

class KrigingLikelihood : public ::testing::TestWithParam<LikelihoodCase> {};

TEST_P(KrigingLikelihood, ValueMatchesDefinition) {
  const auto& tc = GetParam();
  Data d = smooth_data(tc.n, 2, 7);
  d.X *= tc.x_scale;
  const double got = tp::kriging_log_marginal_likelihood(d.X, d.y, {tc.c, tc.l}, tc.alpha);
  const double want = reference_lml(d.X, d.y, tc.c, tc.l, tc.alpha);
  EXPECT_NEAR(got, want, 1e-7 * std::max(1.0, std::abs(want)));
}

TEST_P(KrigingLikelihood, GradientMatchesCentralDifferences) {
  const auto& tc = GetParam();
  Data d = smooth_data(tc.n, 2, 7);
  d.X *= tc.x_scale;
  // The three entries are derivatives with respect to log c, log l and log alpha, as the steps
  // below show.
  std::array<double, 3> grad{};
  (void)tp::kriging_log_marginal_likelihood(d.X, d.y, {tc.c, tc.l}, tc.alpha, &grad);
  const double h = 1e-5;
  // Multiplying by exp(+h) and exp(-h) steps the log of the parameter, so the central difference
  // over 2h approximates the derivative with respect to log c.
  const double dc = (reference_lml(d.X, d.y, tc.c * std::exp(h), tc.l, tc.alpha) -
                     reference_lml(d.X, d.y, tc.c * std::exp(-h), tc.l, tc.alpha)) / (2 * h);
  const double dl = (reference_lml(d.X, d.y, tc.c, tc.l * std::exp(h), tc.alpha) -
                     reference_lml(d.X, d.y, tc.c, tc.l * std::exp(-h), tc.alpha)) / (2 * h);
  const double da = (reference_lml(d.X, d.y, tc.c, tc.l, tc.alpha * std::exp(h)) -
                     reference_lml(d.X, d.y, tc.c, tc.l, tc.alpha * std::exp(-h))) / (2 * h);
  // The tolerance of 1e-4 leaves room for the finite difference's truncation error.
  EXPECT_NEAR(grad[0], dc, 1e-4 * std::max(1.0, std::abs(dc)));
  EXPECT_NEAR(grad[1], dl, 1e-4 * std::max(1.0, std::abs(dl)));
  EXPECT_NEAR(grad[2], da, 1e-4 * std::max(1.0, std::abs(da)));
}

// 130 rows exercise the blocked triangular inverse and Gram product
// (their leaves hold at most 48 rows).
INSTANTIATE_TEST_SUITE_P(Cases, KrigingLikelihood,
                         ::testing::Values(LikelihoodCase{"small_unit_kernel", 9, 1.0, 1.0, 0.01},
                                           LikelihoodCase{"short_length", 12, 2.5, 0.3, 0.05},
                                           LikelihoodCase{"long_length", 12, 0.7, 6.0, 0.02},
                                           LikelihoodCase{"blocked_130_rows", 130, 1.8, 0.9, 0.01},
                                           LikelihoodCase{"blocked_odd_97_rows", 97, 0.4, 1.6, 0.1},
                                           // Off-diagonal covariances underflow to 0: diagonal shortcut.
                                           LikelihoodCase{"rows_far_apart", 30, 3.0, 0.01, 0.2, 1e4}),
                         [](const auto& info) { return std::string(info.param.name); });

// For y = 1..4 the mean is 2.5, the squared deviations sum to 5, and 5 / 4 = 1.25; 1 percent of
// that is 0.0125. A constant outcome has zero variance, so the noise is zero.
TEST(KrigingNoise, IsOnePercentOfPopulationVariance) {
  Eigen::VectorXd y(4);
  y << 1, 2, 3, 4;  // population variance 1.25
  EXPECT_DOUBLE_EQ(tp::kriging_noise(y), 0.0125);
  EXPECT_EQ(tp::kriging_noise(Eigen::VectorXd::Constant(5, 3.0)), 0.0);
}

TEST(KrigingSearch, ReachesTheBestLikelihoodOfAFineGrid) {
  // The noise share held at 0.01 (equal bounds): a search over c and l.
  const Data d = smooth_data(40, 2, 11);
  // The noise ratio is pinned at 0.01, so the fit's alpha must equal this value, which is checked
  // below.
  const double alpha = tp::kriging_noise(d.y);
  const tp::KrigingFit fit =
      tp::fit_kriging(d.X, d.y, {.bounds = {.noise_ratio_lower = 0.01, .noise_ratio_upper = 0.01}});
  EXPECT_EQ(fit.kernel.noise_ratio, 0.01);
  double grid_best = -INFINITY;
  for (int i = 0; i <= 60; ++i) {
    for (int j = 0; j <= 60; ++j) {
      // The grid is log-spaced: i = 0 gives 1e-5, i = 60 gives 1e6, and each step multiplies c by
      // 10^(11/60).
      const double c = std::exp(std::log(1e-5) + i * (std::log(1e6) - std::log(1e-5)) / 60);
      const double l = std::exp(std::log(1e-3) + j * (std::log(1e5) - std::log(1e-3)) / 60);
      grid_best = std::max(grid_best, reference_lml(d.X, d.y, c, l, alpha));
    }
  }
  // The search must do at least as well as every one of the 61 x 61 grid points, up to 1e-6.
  EXPECT_GE(fit.log_marginal_likelihood, grid_best - 1e-6);
  EXPECT_NEAR(fit.log_marginal_likelihood,
              reference_lml(d.X, d.y, fit.kernel.constant, fit.kernel.length_scale, alpha), 1e-6);
  EXPECT_EQ(fit.alpha, alpha);
  EXPECT_DOUBLE_EQ(fit.prior_mean, d.y.mean());
  // A smooth signal is reproduced between the data points.
  const Eigen::VectorXd pred = fit.predict(d.X);
  EXPECT_LT((pred - d.y).cwiseAbs().maxCoeff(), 0.2);
}

// The centred outcome is all zeros, so the search keeps its starting kernel and every prediction
// is the prior mean, even at random inputs.
TEST(KrigingSearch, ConstantOutcomeKeepsInitialKernelAndPredictsTheConstant) {
  const Data d = smooth_data(15, 2, 3);
  const Eigen::VectorXd y = Eigen::VectorXd::Constant(15, 2.5);
  const tp::KrigingFit fit = tp::fit_kriging(d.X, y);
  EXPECT_EQ(fit.kernel, (tp::KrigingKernel{1.0, 1.0, 0.01}));
  const Eigen::VectorXd pred = fit.predict(Eigen::MatrixXd::Random(6, 2));
  for (double v : pred) EXPECT_DOUBLE_EQ(v, 2.5);
}

// Stacking the data twice makes K's noise-free part singular, so only the diagonal noise keeps the
// fit finite.
TEST(KrigingSearch, DuplicateRowsStillFit) {
  Data d = smooth_data(10, 1, 5);
  Eigen::MatrixXd X(20, 1);
  X << d.X, d.X;
  Eigen::VectorXd y(20);
  y << d.y, d.y;
  const tp::KrigingFit fit = tp::fit_kriging(X, y);
  EXPECT_TRUE(std::isfinite(fit.log_marginal_likelihood));
  EXPECT_TRUE(fit.predict(X).allFinite());
}

TEST(KrigingSearch, ResultsDoNotDependOnThreadCount) {
  const Data a = smooth_data(60, 3, 21);
  const Data b = smooth_data(45, 3, 22);
  // The third search also passes starting lengths 0.5 and 3.0.
  const std::vector<tp::KrigingSearch> searches{{a.X, a.y}, {b.X, b.y}, {b.X, b.y, {0.5, 3.0}}};
  std::vector<tp::KrigingSearchResult> serial;
  {
    // This caps TBB at one thread until the end of the block; the parallel run below is compared
    // against it.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = tp::search_kriging_kernels(searches);
  }
  const auto parallel = tp::search_kriging_kernels(searches);
  ASSERT_EQ(serial.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(serial[i].kernel, parallel[i].kernel);
    // Exact equality on doubles: the results must be bit-for-bit the same whatever the thread
    // count.
    EXPECT_EQ(serial[i].log_marginal_likelihood, parallel[i].log_marginal_likelihood);
  }
}

// Inputs of very different units give a likelihood with two separate
// maxima in l. The scan finds the better one and reports both; a search
// started from its modes, or near the best, ends on the same kernel.
Data two_mode_data() {
  tessaron::Rng rng(11);
  Data d{Eigen::MatrixXd(60, 3), Eigen::VectorXd(60)};
  for (Eigen::Index i = 0; i < 60; ++i) {
    const double a = tessaron::uniform01(rng), b = tessaron::uniform01(rng), c = tessaron::uniform01(rng);
    // Scaling the first input by 1e-3 gives it a natural length scale about a thousand times
    // smaller than the other two inputs.
    d.X.row(i) << 1e-3 * a, b, c;
    d.y(i) = 2.0 + std::sin(3.0 * a) + b * c - 0.5 * c * c + 0.2 * (tessaron::uniform01(rng) - 0.5);
  }
  return d;
}

TEST(KrigingSearch, ScanFindsTheBestOfAFineLengthGridAndWarmStartsAgree) {
  const Data d = two_mode_data();
  const auto scan = tp::search_kriging_kernels({{d.X, d.y}}).front();
  // The likelihood maximised over (c, r) on a fine grid, l held at each of
  // 121 values by equal bounds, each evaluated through its own search.
  double grid_best = -INFINITY;
  for (int j = 0; j <= 120; ++j) {
    // l = 10^(-3 + 4.5 j / 120) runs from 1e-3 to about 31.6 over 121 values.
    const double l = std::pow(10.0, -3.0 + 4.5 * j / 120.0);
    tp::KrigingSearchOptions held;
    // Equal lower and upper bounds hold l fixed while the search is still free in c and the noise
    // ratio.
    held.bounds.length_lower = held.bounds.length_upper = l;
    grid_best = std::max(grid_best, tp::search_kriging_kernels({{d.X, d.y}}, held).front().log_marginal_likelihood);
  }
  EXPECT_GE(scan.log_marginal_likelihood, grid_best - 1e-9 * std::abs(grid_best));
  // kriging_alpha turns the fitted noise ratio back into the absolute alpha that the reference
  // needs.
  EXPECT_NEAR(scan.log_marginal_likelihood,
              reference_lml(d.X, d.y, scan.kernel.constant, scan.kernel.length_scale,
                            tp::kriging_alpha(d.y, scan.kernel.noise_ratio)),
              1e-7 * std::abs(scan.log_marginal_likelihood));
  ASSERT_EQ(scan.mode_lengths.size(), 2u);  // near 0.034 and 0.22
  // The first mode is the one the best kernel came from.
  EXPECT_EQ(scan.mode_lengths.front(), scan.kernel.length_scale);
  EXPECT_GT(scan.mode_lengths.back(), 3.0 * scan.mode_lengths.front());
  // Far fewer O(n^3) evaluations than the thousands of a multi-start
  // quasi-Newton search.
  EXPECT_LE(scan.n_evaluations, 80);
  const double best_l = scan.kernel.length_scale;
  // The warm starts are both modes together, then the best length divided by 1.5, then multiplied
  // by 1.5.
  for (const std::vector<double>& starts : {scan.mode_lengths, std::vector<double>{best_l / 1.5}, std::vector<double>{best_l * 1.5}}) {
    const auto warm = tp::search_kriging_kernels({{d.X, d.y, starts}}).front();
    EXPECT_NEAR(warm.log_marginal_likelihood, scan.log_marginal_likelihood, 1e-9 * std::abs(grid_best));
    EXPECT_NEAR(warm.kernel.length_scale, scan.kernel.length_scale, 1e-4 * scan.kernel.length_scale);
    EXPECT_LE(warm.n_evaluations, 40);
  }
}

TEST(KrigingSearch, StartingLengthsMustBePositive) {
  const Data d = smooth_data(8, 1, 1);
  try {
    (void)tp::search_kriging_kernels({{d.X, d.y, {1.0, -2.0}}});
    FAIL() << "expected InvalidArgument";
  } catch (const tessaron::InvalidArgument& e) {
    // The message prints the offending value in its shortest form, so -2.0 appears as -2.
    EXPECT_STREQ(e.what(), "A starting length scale must be a positive number, got -2");
  }
}

TEST(KrigingSearch, MismatchedRowsAreRejected) {
  const Data d = smooth_data(5, 1, 1);
  try {
    (void)tp::fit_kriging(d.X, Eigen::VectorXd::Zero(4));
    FAIL() << "expected InvalidArgument";
  } catch (const tessaron::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Kriging needs as many outcomes as rows (rows 5, outcomes 4)");
  }
}

TEST(KrigingNoiseRatio, SearchReachesTheBestLikelihoodOfAGridOverAllThree) {
  // Scattered data: the likelihood over (c, l, r), r = alpha / var(y) in
  // [0.01, 1], against a grid evaluated from the definition.
  Data d = smooth_data(40, 1, 13);
  tessaron::Rng rng(2);
  // Uniform noise of width 0.6 has variance 0.6^2 / 12 = 0.03.
  for (Eigen::Index i = 0; i < d.y.size(); ++i) d.y(i) += 0.6 * (tessaron::uniform01(rng) - 0.5);
  // This is the population variance (it divides by n), the same variance that alpha = r * var uses
  // below.
  const double var = (d.y.array() - d.y.mean()).square().mean();
  const tp::KrigingFit fit = tp::fit_kriging(d.X, d.y);
  EXPECT_GE(fit.kernel.noise_ratio, 0.01);
  EXPECT_LE(fit.kernel.noise_ratio, 1.0);
  EXPECT_DOUBLE_EQ(fit.alpha, fit.kernel.noise_ratio * var);
  double grid_best = -INFINITY;
  for (int i = 0; i <= 30; ++i) {
    for (int j = 0; j <= 30; ++j) {
      for (int k = 0; k <= 10; ++k) {
        const double c = std::exp(std::log(1e-3) + i * (std::log(1e3) - std::log(1e-3)) / 30);
        const double l = std::exp(std::log(1e-2) + j * (std::log(1e2) - std::log(1e-2)) / 30);
        // The 11 ratio values run from 0.01 to 1, each step multiplying the previous one by
        // 10^0.2.
        const double r = std::exp(std::log(0.01) + k * (std::log(1.0) - std::log(0.01)) / 10);
        grid_best = std::max(grid_best, reference_lml(d.X, d.y, c, l, r * var));
      }
    }
  }
  EXPECT_GE(fit.log_marginal_likelihood, grid_best - 1e-6);
  EXPECT_NEAR(fit.log_marginal_likelihood,
              reference_lml(d.X, d.y, fit.kernel.constant, fit.kernel.length_scale, fit.alpha), 1e-6);
  // The scatter (variance 0.03 of about 1.3) is explained as noise, not
  // interpolated: r well above its lower bound.
  EXPECT_GT(fit.kernel.noise_ratio, 0.015);
}

TEST(KrigingNoiseRatio, RefitWithTheKernelHeldKeepsTheRatio) {
  const Data d = smooth_data(30, 1, 17);
  // alpha is passed as 0.3 times the variance, consistent with the kernel's noise_ratio of 0.3.
  const tp::MeanModel model(tp::fit_kriging_fixed(d.X, d.y, {.constant = 2.0, .length_scale = 0.7, .noise_ratio = 0.3},
                                                  0.3 * (d.y.array() - d.y.mean()).square().mean()));
  Eigen::VectorXd y2 = 3.0 * d.y;  // nine times the variance
  // Refitting keeps the kernel but recomputes alpha from the new outcome's variance.
  const tp::MeanModel refit = model.refit(d.X, y2);
  const double var2 = (y2.array() - y2.mean()).square().mean();
  EXPECT_EQ(refit.kriging()->kernel, model.kriging()->kernel);
  // With nine times the variance, the refit's alpha is nine times the original alpha, because the
  // ratio 0.3 is kept.
  EXPECT_DOUBLE_EQ(refit.kriging()->alpha, 0.3 * var2);
}

}  // namespace
