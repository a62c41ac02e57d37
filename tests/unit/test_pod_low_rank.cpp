// Low-rank draw side of the bootstrap's kernel sums: the skeleton and its
// error check, the rank estimate and the plan that decide whether the
// factors can pay, and resample curves through the factors against the
// exact products, including sums so small that the factors cannot resolve
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tessaron/base/random.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/low_rank.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd gaussian_kernel(const VectorXd& a, const VectorXd& b, double h) {
  MatrixXd K(a.size(), b.size());
  for (Index i = 0; i < a.size(); ++i) {
    for (Index j = 0; j < b.size(); ++j) K(i, j) = std::exp(-0.5 * std::pow((a(i) - b(j)) / h, 2));
  }
  return K;
}

VectorXd uniform(Index n, double lo, double hi, Rng& rng) {
  VectorXd v(n);
  for (Index i = 0; i < n; ++i) v(i) = lo + (hi - lo) * uniform01(rng);
  return v;
}

TEST(RowSkeleton, FactorsAGaussianKernelWithinItsMeasuredError) {
  Rng rng(3);
  const VectorXd draws = uniform(800, 0.0, 60.0, rng), data = uniform(3000, -5.0, 65.0, rng);
  const MatrixXd K = gaussian_kernel(draws, data, 2.0);
  const auto skeleton = row_skeleton(K, 200, 512, 1e-14);
  ASSERT_TRUE(skeleton.has_value());
  const auto r = static_cast<Index>(skeleton->rows.size());
  EXPECT_LT(r, 200);
  MatrixXd right(r, K.cols());
  for (Index j = 0; j < r; ++j) right.row(j) = K.row(skeleton->rows[static_cast<std::size_t>(j)]);
  // The check against a plain loop over every entry.
  const MatrixXd approx = skeleton->interpolation * right;
  double worst = 0.0;
  for (Index i = 0; i < K.rows(); ++i) {
    for (Index j = 0; j < K.cols(); ++j) worst = std::max(worst, std::abs(approx(i, j) - K(i, j)));
  }
  EXPECT_DOUBLE_EQ(max_entry_error(K, skeleton->interpolation, right), worst);
  EXPECT_LT(worst, 1e-12);
}

TEST(RowSkeleton, RefusesMatricesWithoutALowRankForm) {
  Rng rng(4);
  MatrixXd noise(300, 400);
  for (Index j = 0; j < noise.cols(); ++j) noise.col(j) = uniform(300, 0.0, 1.0, rng);
  EXPECT_FALSE(row_skeleton(noise, 75, 512, 1e-14).has_value());
  noise(7, 9) = std::nan("");
  EXPECT_FALSE(row_skeleton(noise, 300, 512, 1e-14).has_value());
}

TEST(SpreadColumns, TakesTheMiddleOfEqualRunsAlongTheCoordinate) {
  const VectorXd x = (VectorXd(8) << 7.0, 0.0, 6.0, 1.0, 5.0, 2.0, 4.0, 3.0).finished();  // sorted: 1 3 5 7 6 4 2 0
  EXPECT_EQ(spread_columns(x, 2), (std::vector<Index>{5, 2}));
  EXPECT_EQ(spread_columns(x, 4), (std::vector<Index>{3, 7, 4, 0}));
  EXPECT_EQ(spread_columns(x, 8), (std::vector<Index>{1, 3, 5, 7, 6, 4, 2, 0}));
  EXPECT_EQ(spread_columns(x, 20).size(), 8u);
}

// Evenly spread columns reveal a Gaussian kernel's skeleton, which passes the
// check, from about twice its rank of columns.
TEST(RowSkeleton, OnSpreadColumnsMeetsTheCheckWithFewerColumns) {
  Rng rng(9);
  const VectorXd draws = uniform(1000, 0.0, 45.0, rng), data = uniform(10000, 0.0, 45.0, rng);
  const MatrixXd K = gaussian_kernel(draws, data, 1.2);
  const auto skeleton = row_skeleton_on(K, spread_columns(data, 260), 250, 1e-14);
  ASSERT_TRUE(skeleton.has_value());
  MatrixXd right(static_cast<Index>(skeleton->rows.size()), K.cols());
  for (std::size_t j = 0; j < skeleton->rows.size(); ++j) right.row(static_cast<Index>(j)) = K.row(skeleton->rows[j]);
  EXPECT_LT(max_entry_error(K, skeleton->interpolation, right), 1e-12);
}

// The estimate from the bandwidth against the spread stays close to the
// rank the skeleton measures, from a wide bandwidth to a small one.
TEST(GaussianKernelRankEstimate, FollowsTheMeasuredRank) {
  Rng rng(5);
  const VectorXd draws = uniform(1000, -30.0, 30.0, rng), data = uniform(1200, -30.0, 30.0, rng);
  const double spread[1] = {std::max(draws.maxCoeff(), data.maxCoeff()) - std::min(draws.minCoeff(), data.minCoeff())};
  for (const double h : {30.0, 6.0, 1.5, 1.1}) {
    const auto skeleton = row_skeleton(gaussian_kernel(draws, data, h), 1000, 512, 1e-14);
    ASSERT_TRUE(skeleton.has_value()) << h;
    const auto measured = static_cast<double>(skeleton->rows.size());
    const double estimate = gaussian_kernel_rank_estimate(spread, h);
    EXPECT_GT(estimate, 0.75 * measured) << "bandwidth " << h << ", measured rank " << measured;
    EXPECT_LT(estimate, 1.35 * measured) << "bandwidth " << h << ", measured rank " << measured;
  }
  EXPECT_DOUBLE_EQ(gaussian_kernel_rank_estimate({}, 1.0), 1.0);
  const double two[2] = {60.0, 60.0};
  EXPECT_DOUBLE_EQ(gaussian_kernel_rank_estimate(two, 1.5), std::pow(2.7 * 40.0 + 6.0, 2));
}

struct PlanCase {
  const char* label;
  LowRankWork work;
  bool pays;
};
class LowRankPlanning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LowRankPlanning, TakesTheFactorsOnlyWhereTheyPay) {
  const LowRankWork& w = GetParam().work;
  const auto plan = plan_low_rank(w);
  ASSERT_EQ(plan.has_value(), GetParam().pays);
  if (!plan) return;
  EXPECT_GE(static_cast<double>(plan->max_rank), std::min(w.estimated_rank, static_cast<double>(w.draws / 4)));
  EXPECT_LE(plan->max_rank, w.draws / 4);
  // The first sample reveals about the expected rank, and no sample grows
  // past the rows or past what the plan's rank needs.
  const double expected = std::min(w.estimated_rank, static_cast<double>(plan->max_rank));
  EXPECT_GE(static_cast<double>(plan->first_sample), std::min(2.0 * expected, static_cast<double>(w.rows)));
  EXPECT_LE(plan->first_sample, plan->last_sample);
  EXPECT_LE(plan->last_sample, std::min(w.rows, 2 * plan->max_rank + 32));
}

INSTANTIATE_TEST_SUITE_P(
    Work, LowRankPlanning,
    ::testing::Values(
        // 1 200 rows, a bandwidth of 1.1 against a spread of 60: rank about 150 of 1 000 draws.
        PlanCase{"small_bandwidth_many_rows", {1000, 1200, 200, 200, 154.0}, true},
        PlanCase{"wide_bandwidth", {1000, 500, 200, 1000, 12.0}, true},
        PlanCase{"wide_bandwidth_large_data", {1000, 10000, 200, 100, 12.0}, true},
        // Too few distinct rows per resample to gain from a rank of 150.
        PlanCase{"small_bandwidth_few_rows", {1000, 200, 200, 1000, 154.0}, false},
        // Every draw its own skeleton row.
        PlanCase{"tiny_bandwidth", {1000, 1500, 40, 1000, 16000.0}, false},
        PlanCase{"two_nuisances_small_bandwidth", {1000, 2000, 200, 200, 154.0 * 154.0, 2}, false},
        // Two nuisances at a moderate bandwidth: the product overstates the
        // rank, so the skeleton is still sought.
        PlanCase{"two_nuisances_moderate_bandwidth", {1000, 2000, 200, 200, 19.5 * 19.5, 2}, true},
        // A single curve never repays the search.
        PlanCase{"one_curve", {1000, 1200, 200, 1, 154.0}, false},
        PlanCase{"no_curves", {1000, 1200, 200, 0, 12.0}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Two inputs (a PoI with a gap in its data and one nuisance) and a
// heteroscedastic outcome; a resample of it with its refit residuals.
struct Resample {
  MatrixXd X;
  VectorXd y;
  std::vector<Index> rows;
  VectorXd counts;
};

Resample make_resample(Index n) {
  Rng rng(11);
  Resample r;
  r.X.resize(n, 2);
  r.y.resize(n);
  for (Index i = 0; i < n; ++i) {
    double length = 0.5 + 9.5 * uniform01(rng);
    if (length > 4.0 && length < 6.0) length -= 2.0;  // no data between 4 and 6
    const double angle = 60.0 * uniform01(rng);
    r.X.row(i) << length, angle;
    r.y(i) = 2.0 * length + 3.0 * std::cos(angle * M_PI / 180.0) + (0.5 + 0.1 * length) * (uniform01(rng) - 0.5) * 3.4;
  }
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  for (Index i = 0; i < n; ++i) ++count[uniform_index(rng, static_cast<std::uint64_t>(n))];
  for (Index i = 0; i < n; ++i) {
    if (count[static_cast<std::size_t>(i)] > 0) {
      r.rows.push_back(i);
    }
  }
  r.counts.resize(static_cast<Index>(r.rows.size()));
  for (std::size_t k = 0; k < r.rows.size(); ++k) r.counts(static_cast<Index>(k)) = count[static_cast<std::size_t>(r.rows[k])];
  return r;
}

struct LowRankCase {
  const char* label;
  bool few_residuals;  // all but three residuals zero: most kernel sums are far below the factors' error
};
class LowRankCurves : public ::testing::TestWithParam<LowRankCase> {};

TEST_P(LowRankCurves, AgreeWithTheExactProducts) {
  const Resample r = make_resample(1500);
  const integration::NuisanceRanges ranges{{"Angle", {0.0, 60.0}}};
  const MatrixXd grid = VectorXd::LinSpaced(60, 0.5, 10.0);
  const DistributionInfo dist{"norm", {0.0, 1.0}};
  const InputScaling scaling = input_scaling(r.X);
  const integration::MultiDimPodOptions options{.n_mc_samples = 1000, .feature_names = {"Length", "Angle"},
                                                .poi_names = {"Length"}};
  integration::detail::ResampleIntegrator exact(grid, ranges, r.X, 1.5, dist, ModelParams(3), options, scaling);
  integration::detail::ResampleIntegrator factored(grid, ranges, r.X, 1.5, dist, ModelParams(3), options, scaling);
  ASSERT_TRUE(factored.use_low_rank_draws(1000));

  MatrixXd Xu(static_cast<Index>(r.rows.size()), 2);
  VectorXd yu(Xu.rows());
  for (Index k = 0; k < Xu.rows(); ++k) {
    Xu.row(k) = r.X.row(r.rows[static_cast<std::size_t>(k)]);
    yu(k) = r.y(r.rows[static_cast<std::size_t>(k)]);
  }
  const PolynomialFit fit = fit_polynomial(Xu, yu, 3, &scaling);
  VectorXd residuals = yu - fit.predict(Xu);
  if (GetParam().few_residuals) {
    const VectorXd kept = residuals;
    residuals.setZero();
    for (const Index k : {Index{3}, Index{40}, Index{400}}) residuals(k) = kept(k);
  }
  for (const double threshold : {8.0, 12.0, 16.0}) {
    const VectorXd a = exact.curve(r.rows, r.counts, residuals, {.polynomial = &fit}, threshold);
    const VectorXd b = factored.curve(r.rows, r.counts, residuals, {.polynomial = &fit}, threshold);
    ASSERT_TRUE(a.allFinite());
    EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-9) << "threshold " << threshold;
    EXPECT_GT(a.maxCoeff() - a.minCoeff(), 0.5);  // the curve is not flat
  }
}

INSTANTIATE_TEST_SUITE_P(Residuals, LowRankCurves,
                         ::testing::Values(LowRankCase{"all_rows", false}, LowRankCase{"three_rows", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LowRankCurves, AreNotUsedWhereTheKernelHasNoLowRankForm) {
  const Resample r = make_resample(1500);
  const integration::NuisanceRanges two{{"Angle", {0.0, 60.0}}};
  const integration::MultiDimPodOptions options{.n_mc_samples = 1000, .feature_names = {"Length", "Angle"},
                                                .poi_names = {"Length"}};
  const MatrixXd grid = VectorXd::LinSpaced(20, 0.5, 10.0);
  const DistributionInfo dist{"norm", {0.0, 1.0}};
  // A bandwidth of a hundredth of a degree: every draw is its own skeleton row.
  integration::detail::ResampleIntegrator tiny(grid, two, r.X, 0.01, dist, ModelParams(2), options,
                                               input_scaling(r.X));
  EXPECT_FALSE(tiny.use_low_rank_draws(1000));
  // Rows spread over the nuisance at a bandwidth of a degree: a rank of
  // about 160, which 300 rows cannot repay.
  const MatrixXd mid = r.X.topRows(300);
  integration::detail::ResampleIntegrator narrow(grid, two, mid, 1.0, dist, ModelParams(2), options, input_scaling(mid));
  EXPECT_FALSE(narrow.use_low_rank_draws(1000));
  // Few curves never repay the factors.
  integration::detail::ResampleIntegrator once(grid, two, r.X, 1.5, dist, ModelParams(2), options, input_scaling(r.X));
  EXPECT_FALSE(once.use_low_rank_draws(1));
  // Small data: the exact products are cheap.
  const MatrixXd few = r.X.topRows(100);
  integration::detail::ResampleIntegrator small(grid, two, few, 1.5, dist, ModelParams(2), options, input_scaling(few));
  EXPECT_FALSE(small.use_low_rank_draws(1000));
}

}  // namespace
}  // namespace tessaron::pod
