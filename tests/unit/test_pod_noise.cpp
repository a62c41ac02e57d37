// Noise model: kernel-smoothed local standard deviation, leave-one-out
// bandwidth search and the residual/bandwidth pair.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

// A quiet NaN, used for the bad-bandwidth and non-finite-data cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KernelExpInplace, ExponentialWithExactZerosFarAwayOnlyInsideTheBlock) {
  // 600 rows: more than one internal block per column; a block view of a
  // larger matrix, whose other entries must stay untouched.
  Eigen::MatrixXd M = Eigen::MatrixXd::Constant(602, 4, -1.0);
  // The block is a view into a larger matrix filled with -1.0. Its entries are scaled values of i
  // + 300 j, so the two columns overlap in range.
  auto block = M.block(1, 1, 600, 2);
  for (Eigen::Index j = 0; j < 2; ++j) {
    for (Eigen::Index i = 0; i < 600; ++i) block(i, j) = -750.0 * static_cast<double>(i + 300 * j) / 1199.0;
  }
  const Eigen::MatrixXd before = M;
  kernel_exp_inplace(block);
  for (Eigen::Index j = 0; j < 2; ++j) {
    for (Eigen::Index i = 0; i < 600; ++i) {
      const double e = before(1 + i, 1 + j);
      // Below -709 the result must equal std::exp exactly, including subnormal values. Above it,
      // the result must be within 4e-16 relative of std::exp and strictly positive.
      if (e < -709.0) {
        EXPECT_EQ(block(i, j), std::exp(e)) << e;  // subnormal tail, 0 only past underflow
      } else {
        EXPECT_NEAR(block(i, j), std::exp(e), 4e-16 * std::exp(e)) << e;
        EXPECT_GT(block(i, j), 0.0) << e;
      }
    }
  }
  // Rows 0 and 601 and columns 0 and 3 lie outside the block and must be untouched.
  EXPECT_EQ(M.row(0), before.row(0));
  EXPECT_EQ(M.row(601), before.row(601));
  EXPECT_EQ(M.col(0), before.col(0));
  EXPECT_EQ(M.col(3), before.col(3));
  // Edge values: 0 gives exactly 1, values at or just below -709 still give a positive result, and
  // -745.2 underflows to exactly 0.
  Eigen::MatrixXd edge(4, 1);
  edge << 0.0, -709.0, -709.0000001, -745.2;
  kernel_exp_inplace(edge);
  EXPECT_EQ(edge(0), 1.0);
  EXPECT_GT(edge(1), 0.0);
  EXPECT_EQ(edge(2), std::exp(-709.0000001));
  EXPECT_GT(edge(2), 0.0);
  EXPECT_EQ(edge(3), 0.0);
}

TEST(PredictLocalStd, MatchesHandComputedKernelAverage) {
  Eigen::MatrixXd X(3, 1);
  X << 0.0, 1.0, 3.0;
  Eigen::VectorXd r(3);
  r << 1.0, 2.0, -1.0;
  Eigen::MatrixXd E(2, 1);
  E << 0.5, 2.0;
  // Bandwidth 1: each evaluation row takes a weighted mean of the squared residuals, with weights
  // exp(-d^2 / (2 h^2)), and returns its square root.
  const Eigen::VectorXd sigma = predict_local_std(X, r, E, 1.0);
  // Weights exp(-d^2 / 2) for d = 0.5, 0.5, 2.5 and d = 2, 1, 1.
  const double a = std::exp(-0.125), b = std::exp(-3.125);
  EXPECT_NEAR(sigma(0), std::sqrt((a * 1 + a * 4 + b * 1) / (2 * a + b)), 1e-14);
  const double c = std::exp(-2.0), d = std::exp(-0.5);
  EXPECT_NEAR(sigma(1), std::sqrt((c * 1 + d * 4 + d * 1) / (c + 2 * d)), 1e-14);
}

TEST(PredictLocalStd, UsesEuclideanDistanceOverAllColumns) {
  Eigen::MatrixXd X(2, 2);
  X << 0.0, 0.0, 3.0, 4.0;  // distance 5 from the origin
  Eigen::VectorXd r(2);
  r << 1.0, 3.0;
  const Eigen::MatrixXd E = Eigen::MatrixXd::Zero(1, 2);
  // With h = 2, 2 h^2 = 8, so distance 5 gets weight exp(-25/8).
  const double w = std::exp(-25.0 / (2 * 4.0));  // h = 2
  EXPECT_NEAR(predict_local_std(X, r, E, 2.0)(0), std::sqrt((1.0 + 9.0 * w) / (1.0 + w)), 1e-14);
}

TEST(PredictLocalStd, FarPointGetsZeroAndIsolatedPointItsOwnResidual) {
  Eigen::MatrixXd X(3, 1);
  X << 0.0, 0.1, 100.0;
  Eigen::VectorXd r(3);
  r << 0.5, -0.7, -2.0;
  Eigen::MatrixXd E(2, 1);
  E << 1e6, 100.0;
  const Eigen::VectorXd sigma = predict_local_std(X, r, E, 1.0);
  // The evaluation point 1e6 is so far away that every weight underflows to 0, and the result is 0
  // rather than 0/0.
  EXPECT_EQ(sigma(0), 0.0);
  // At 100.0 the row at 100 has weight 1, and the others get exp(-about 5000), which is 0. So
  // sigma is sqrt(2^2) = 2.
  EXPECT_EQ(sigma(1), 2.0);  // its own weight dominates: |r| exactly
}

TEST(PredictLocalStd, NanEvaluationRowGivesNanOnlyThere) {
  Eigen::MatrixXd X(2, 1);
  X << 0.0, 1.0;
  Eigen::VectorXd r(2);
  r << 1.0, 1.0;
  Eigen::MatrixXd E(2, 1);
  // A NaN evaluation row affects only its own output. The other row averages squared residuals
  // that are all 1, giving exactly 1.
  E << kNaN, 0.5;
  const Eigen::VectorXd sigma = predict_local_std(X, r, E, 1.0);
  EXPECT_TRUE(std::isnan(sigma(0)));
  EXPECT_DOUBLE_EQ(sigma(1), 1.0);
}

// A bad bandwidth paired with the exact error text it must produce.
struct BadBandwidth {
  double h;
  const char* message;
};
class PredictLocalStdBadBandwidth : public ::testing::TestWithParam<BadBandwidth> {};

TEST_P(PredictLocalStdBadBandwidth, IsRejected) {
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 1);
  const Eigen::VectorXd r = Eigen::VectorXd::Ones(2);
  try {
    (void)predict_local_std(X, r, X, GetParam().h);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// Zero, negative and NaN bandwidths are all rejected, and each message prints the value.
INSTANTIATE_TEST_SUITE_P(Cases, PredictLocalStdBadBandwidth,
                         ::testing::Values(BadBandwidth{0.0, "Bandwidth must be a positive number, got 0.0"},
                                           BadBandwidth{-1.0, "Bandwidth must be a positive number, got -1.0"},
                                           BadBandwidth{kNaN, "Bandwidth must be a positive number, got nan"}));

TEST(PredictLocalStd, RejectsNonFiniteData) {
  Eigen::MatrixXd X(2, 1);
  X << 0.0, kNaN;
  const Eigen::VectorXd r = Eigen::VectorXd::Ones(2);
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees an
  // InvalidArgument.
  EXPECT_THROW(
      {
        try {
          (void)predict_local_std(X, r, Eigen::MatrixXd::Zero(1, 1), 1.0);
        } catch (const InvalidArgument& e) {
          EXPECT_STREQ(e.what(), "Noise model data rows and residuals must be finite numbers");
          throw;
        }
      },
      InvalidArgument);
}

// Heteroscedastic data: residual spread grows with x.
void noisy_data(int n, Eigen::MatrixXd& X, Eigen::VectorXd& r) {
  // Column 0, on [0, 10), drives the residual spread; column 1, on [0, 1), carries no signal.
  Rng rng(7);
  X.resize(n, 2);
  r.resize(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = 10.0 * uniform01(rng);
    X(i, 1) = uniform01(rng);
    // The residual half-width is (0.2 + x) / 2, growing from 0.1 at x = 0 to about 5.1 at x = 10.
    r(i) = (0.2 + X(i, 0)) * (uniform01(rng) - 0.5);
  }
}

// Leave-one-out objective written out point by point.
double loo_objective(const Eigen::MatrixXd& X, const Eigen::VectorXd& r, double h) {
  // Each squared residual is predicted from the other rows' squared residuals, leaving the row
  // itself out.
  const Eigen::Index n = X.rows();
  double sse = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    double num = 0.0, den = 0.0;
    for (Eigen::Index k = 0; k < n; ++k) {
      if (k == i) continue;
      const double w = std::exp(-(X.row(i) - X.row(k)).squaredNorm() / (2 * h * h));
      num += w * r(k) * r(k);
      den += w;
    }
    // A zero weight sum becomes 1e-10, so an isolated row predicts 0 instead of dividing by zero.
    const double pred = num / (den == 0.0 ? 1e-10 : den);
    sse += (r(i) * r(i) - pred) * (r(i) * r(i) - pred);
  }
  return sse / static_cast<double>(n);
}

TEST(OptimiseBandwidth, StaysInsideBoundsAndBeatsADenseGrid) {
  Eigen::MatrixXd X;
  Eigen::VectorXd r;
  noisy_data(120, X, r);
  // The accepted bandwidth range is 1 % to 50 % of the largest column range.
  const double R = largest_range(X);
  const double h = optimise_bandwidth(X, r);
  EXPECT_GE(h, 0.01 * R);
  EXPECT_LE(h, 0.5 * R);
  const double at_h = loo_objective(X, r, h);
  double grid_best = std::numeric_limits<double>::infinity();
  // A grid of 201 bandwidths covers the same range, and the optimiser must match its best value
  // within a relative 1e-6.
  for (int k = 0; k <= 200; ++k) grid_best = std::min(grid_best, loo_objective(X, r, R * (0.01 + 0.49 * k / 200.0)));
  EXPECT_LE(at_h, grid_best * (1 + 1e-6));
}

TEST(OptimiseBandwidth, ConstantInputsAreRejected) {
  // Every column is constant, so the largest range is 0 and there is no bandwidth range to search.
  const Eigen::MatrixXd X = Eigen::MatrixXd::Constant(5, 2, 3.0);
  const Eigen::VectorXd r = Eigen::VectorXd::LinSpaced(5, -1, 1);
  try {
    (void)optimise_bandwidth(X, r);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Cannot choose a bandwidth: every input column is constant (largest range 0)");
  }
}

TEST(OptimiseBandwidth, ZeroResidualsStillGiveABandwidthInRange) {
  Eigen::MatrixXd X(4, 1);
  X << 0, 1, 2, 4;
  const double h = optimise_bandwidth(X, Eigen::VectorXd::Zero(4));
  // With largest range 4 the bounds are 1 % and 50 % of it, that is [0.04, 2.0].
  EXPECT_GE(h, 0.04);
  EXPECT_LE(h, 2.0);
}

TEST(FitVarianceModel, FixedRatioUsesLargestRangeWithoutMessage) {
  Eigen::MatrixXd X(3, 2);
  // The expected bandwidth 4.0 is one tenth of the largest range, 40.
  X << 0, 5, 40, 6, 20, 7;  // ranges 40 and 2
  Eigen::VectorXd y(3);
  y << 1, 2, 4;
  const MeanModel model(fit_polynomial(X, y, 1));
  console::ConsoleCapture capture;
  const VarianceModel vm = fit_variance_model(X, y, model, {.auto_bandwidth = false});
  EXPECT_DOUBLE_EQ(vm.bandwidth, 4.0);
  EXPECT_TRUE(capture.lines().empty());
  const Eigen::VectorXd expected = y - model.predict(X);
  // Three rows fitted by a plane in two inputs leave residuals near zero. isApprox's relative test
  // fails there, so the absolute norm test covers that case.
  EXPECT_TRUE(vm.residuals.isApprox(expected, 1e-12) || (vm.residuals - expected).norm() < 1e-12);
}

TEST(FitVarianceModel, AutomaticChoicePrintsItsLineAndUsesLooCv) {
  Eigen::MatrixXd X;
  Eigen::VectorXd r;
  noisy_data(60, X, r);
  const Eigen::VectorXd y = (2.0 + 3.0 * X.col(0).array()).matrix() + r;
  const MeanModel model(fit_polynomial(X, y, 1));
  console::ConsoleCapture capture;
  const VarianceModel vm = fit_variance_model(X, y, model);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "   -> Optimizing bandwidth via LOO-CV...");
  // The automatic bandwidth must equal optimise_bandwidth applied to the same residuals.
  EXPECT_DOUBLE_EQ(vm.bandwidth, optimise_bandwidth(X, y - model.predict(X)));
}

TEST(LocalStdWithoutOwnResidual, MatchesTheSumsWithoutTheRowAndFallsBackWhereNoOtherRowIsNear) {
  // Rows 0-3 close together, row 4 a hundred bandwidths away from all.
  Eigen::MatrixXd X(5, 2);
  // Row 4 is about 141 from the others. With h = 0.7, 141^2 / 0.98 is about 20400, so every weight
  // between row 4 and the rest underflows to 0.
  X << 0.0, 0.0, 0.3, 0.1, 0.5, -0.2, 0.9, 0.4, 100.0, 100.0;
  Eigen::VectorXd r(5);
  r << 1.0, -2.0, 0.5, 3.0, -4.0;
  const double h = 0.7;
  const Eigen::VectorXd got = local_std_without_own_residual(X, r, h);
  const Eigen::VectorXd with_own = predict_local_std(X, r, X, h);
  for (int i = 0; i < 4; ++i) {
    double num = 0.0, den = 0.0;
    for (int k = 0; k < 5; ++k) {
      if (k == i) continue;
      const double w = std::exp(-(X.row(i) - X.row(k)).squaredNorm() / (2.0 * h * h));
      num += w * r(k) * r(k);
      den += w;
    }
    EXPECT_NEAR(got(i), std::sqrt(num / den), 1e-12 * std::sqrt(num / den)) << i;
  }
  // Row 4 has no nearby row, so it falls back to the value that includes its own residual, which
  // is |-4| = 4.
  EXPECT_EQ(got(4), with_own(4));
  EXPECT_DOUBLE_EQ(got(4), 4.0);
  // A zero bandwidth is rejected here as well.
  EXPECT_THROW((void)local_std_without_own_residual(X, r, 0.0), InvalidArgument);
}

}  // namespace
}  // namespace tessaron::pod
