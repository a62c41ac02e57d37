// Leverage of the mean models: the hat matrix's diagonal and row norms
// against the hat matrix built column by column from refits, and the
// residual shares that follow from them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "tessaron/base/errors.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

struct Data {
  MatrixXd X;
  VectorXd y;
};

// 40 rows of two inputs with an outlying corner row (high leverage).
Data two_inputs() {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> U;
  std::normal_distribution<double> N;
  Data d;
  d.X.resize(40, 2);
  d.y.resize(40);
  for (int i = 0; i < 40; ++i) {
    d.X(i, 0) = 0.5 + 9.5 * U(gen);
    d.X(i, 1) = 60.0 * U(gen);
  }
  d.X.row(0) << 14.0, 75.0;
  for (int i = 0; i < 40; ++i) d.y(i) = 2.0 * d.X(i, 0) + 3.0 * std::cos(d.X(i, 1) * 0.01745) + 0.5 * N(gen);
  return d;
}

struct Case {
  const char* label;
  int degree;  // 0: Kriging
};
class LeverageOf : public ::testing::TestWithParam<Case> {};

// Both fits are linear in y once their structure is fixed (for Kriging the
// kernel and alpha): column j of H is the fitted change when y_j moves by 1.
TEST_P(LeverageOf, MatchesTheHatMatrixOfRefits) {
  const Data d = two_inputs();
  const Eigen::Index n = d.X.rows();
  MeanModel model;
  std::function<VectorXd(const VectorXd&)> fitted;
  if (GetParam().degree > 0) {
    const int degree = GetParam().degree;
    model = MeanModel(fit_polynomial(d.X, d.y, degree));
    fitted = [&, degree](const VectorXd& y) { return MeanModel(fit_polynomial(d.X, y, degree)).predict(d.X); };
  } else {
    const KrigingKernel kernel{.constant = 40.0, .length_scale = 6.0, .noise_ratio = 0.02};
    const double alpha = kriging_alpha(d.y, kernel.noise_ratio);
    model = MeanModel(fit_kriging_fixed(d.X, d.y, kernel, alpha));
    fitted = [&, kernel, alpha](const VectorXd& y) { return fit_kriging_fixed(d.X, y, kernel, alpha).predict(d.X); };
  }
  const VectorXd base = fitted(d.y);
  MatrixXd H(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    VectorXd y = d.y;
    y(j) += 1.0;
    H.col(j) = fitted(y) - base;
  }
  const Leverage lev = leverage_of(model, d.X);
  ASSERT_EQ(lev.h.size(), n);
  for (Eigen::Index i = 0; i < n; ++i) {
    EXPECT_NEAR(lev.h(i), H(i, i), 1e-7) << "row " << i;
    EXPECT_NEAR(lev.q(i), H.row(i).squaredNorm(), 1e-7) << "row " << i;
  }
  // The residual's variance share under errors of one variance:
  // diag((I - H)(I - H)^T).
  const MatrixXd M = MatrixXd::Identity(n, n) - H;
  const VectorXd share = lev.residual_share();
  for (Eigen::Index i = 0; i < n; ++i) EXPECT_NEAR(share(i), M.row(i).squaredNorm(), 1e-7) << "row " << i;
  // The corner row bends the fit most.
  Eigen::Index top = 0;
  lev.h.maxCoeff(&top);
  EXPECT_EQ(top, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, LeverageOf,
                         ::testing::Values(Case{"line", 1}, Case{"quadratic", 2}, Case{"kriging", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LeverageOf, PolynomialLeveragesSumToItsTermsAndFactorsUndoTheShrinkage) {
  const Data d = two_inputs();
  const Leverage lev = leverage_of(MeanModel(fit_polynomial(d.X, d.y, 2)), d.X);
  EXPECT_NEAR(lev.h.sum(), 6.0, 1e-9);  // 1, a, b, a^2, ab, b^2
  const VectorXd f = lev.factors();
  for (Eigen::Index i = 0; i < f.size(); ++i) EXPECT_NEAR(f(i), 1.0 / std::sqrt(1.0 - lev.h(i)), 1e-12);
}

TEST(LeverageOf, ARowTheFitPassesThroughKeepsItsResidual) {
  // Three rows, a straight line through two of them exactly: the lone row
  // at x = 5 has leverage 1 and its residual 0.
  MatrixXd X(3, 1);
  X << 0.0, 0.0, 5.0;
  const VectorXd y = (VectorXd(3) << 1.0, 2.0, 7.0).finished();
  const Leverage lev = leverage_of(MeanModel(fit_polynomial(X, y, 1)), X);
  EXPECT_NEAR(lev.h(2), 1.0, 1e-12);
  EXPECT_EQ(lev.factors()(2), 1.0);
  EXPECT_NEAR(lev.factors()(0), 1.0 / std::sqrt(0.5), 1e-12);
}

TEST(LeverageOf, NeedsAFitAndKrigingsOwnRows) {
  const Data d = two_inputs();
  EXPECT_THROW((void)leverage_of(MeanModel(), d.X), InvalidArgument);
  const KrigingKernel kernel{.constant = 40.0, .length_scale = 6.0, .noise_ratio = 0.02};
  const MeanModel gp(fit_kriging_fixed(d.X, d.y, kernel, 0.1));
  EXPECT_THROW((void)leverage_of(gp, d.X.topRows(10)), InvalidArgument);
}

struct ShareCase {
  const char* label;
  double h, q, c, m2, expected;
};
class ResampledShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ResampledShare, FollowsTheCopiesOfTheRowAndOfTheOthers) {
  const auto& p = GetParam();
  EXPECT_NEAR(resampled_residual_share(p.h, p.q, p.c, p.m2), p.expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampledShare,
    ::testing::Values(ShareCase{"no_resample_projection", 0.1, 0.1, 1.0, 1.0, 0.9},
                      ShareCase{"no_resample_smoother", 0.1, 0.05, 1.0, 1.0, 0.81 + 0.04},
                      // A row drawn once among rows drawn twice on average
                      // (m2 = 2): the others' doubled weight adds back what
                      // its own fit took.
                      ShareCase{"once_among_twice", 0.1, 0.1, 1.0, 2.0, 0.81 + 0.18},
                      ShareCase{"three_copies", 0.1, 0.1, 3.0, 2.0, 0.49 + 0.18}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessaron::pod
