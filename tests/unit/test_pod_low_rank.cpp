// Low-rank draw side of the bootstrap's kernel sums: the skeleton and its
// error check, and resample curves through the factors against the exact
// products, including sums so small that the factors cannot resolve them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tessaron/integration.hpp"
#include "tessaron/pod/low_rank.hpp"
#include "tessaron/pod/polynomial.hpp"
#include "tessaron/random.hpp"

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
  ASSERT_TRUE(factored.use_low_rank_draws());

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
  EXPECT_FALSE(tiny.use_low_rank_draws());
  // Small data: the exact products are cheap.
  const MatrixXd few = r.X.topRows(100);
  integration::detail::ResampleIntegrator small(grid, two, few, 1.5, dist, ModelParams(2), options, input_scaling(few));
  EXPECT_FALSE(small.use_low_rank_draws());
}

}  // namespace
}  // namespace tessaron::pod
