// PoD integration over nuisance inputs, checked against a direct
// evaluation built from the public pieces (model prediction, local
// standard deviation, exact CDF) point by point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <tbb/task_arena.h>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::integration {
namespace {

using pod::DistributionInfo;
using pod::MeanModel;

// Three inputs in model order (Angle, Length, Depth); y depends on all.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

// Builds n rows from Rng seeded with 5, with Angle scaled by 90, Length shifted to start at 1 and
// scaled by 9, and Depth scaled by 2, so every test that asks for the same n gets the same data.
Data make_data(int n) {
  Rng rng(5);
  Data d;
  d.X.resize(n, 3);
  d.y.resize(n);
  for (int i = 0; i < n; ++i) {
    const double a = 90 * uniform01(rng), l = 1 + 9 * uniform01(rng), dep = 2 * uniform01(rng);
    d.X.row(i) << a, l, dep;
    // The noise width is 0.1 + 0.05 * l: 0.15 at l = 1 and 0.6 at l = 10. The local standard
    // deviation therefore changes along Length, and the noise model has real structure to follow.
    d.y(i) = 1.0 + 0.8 * l - 0.01 * a + 0.3 * dep * l + (0.1 + 0.05 * l) * (uniform01(rng) - 0.5);
  }
  return d;
}

// Direct evaluation: for each grid point build the draws x inputs matrix
// with columns placed by position, then average 1 - F over its rows.
void direct_pod(const Eigen::MatrixXd& grid, const Eigen::MatrixXd& draws, const std::vector<Eigen::Index>& poi_pos,
                const std::vector<Eigen::Index>& nuis_pos, const MeanModel& model, const Data& d,
                const Eigen::VectorXd& r, double h, const DistributionInfo& dist, double t, Eigen::VectorXd& pod,
                Eigen::VectorXd& mean, const pod::FastCdf* fast = nullptr) {
  pod.resize(grid.rows());
  mean.resize(grid.rows());
  // Each grid row gets its own matrix E with one row per draw. All draws share the grid row's PoI
  // values and differ only in their nuisance columns.
  for (Eigen::Index g = 0; g < grid.rows(); ++g) {
    Eigen::MatrixXd E(draws.rows(), 3);
    for (Eigen::Index s = 0; s < draws.rows(); ++s) {
      // Column j of the grid goes to model column poi_pos[j], and column e of the draws goes to
      // nuis_pos[e]. Callers must list nuis_pos in the column order of nuisance_draws, which is
      // the iteration order of the ranges.
      for (std::size_t j = 0; j < poi_pos.size(); ++j) E(s, poi_pos[j]) = grid(g, static_cast<Eigen::Index>(j));
      for (std::size_t e = 0; e < nuis_pos.size(); ++e) E(s, nuis_pos[e]) = draws(s, static_cast<Eigen::Index>(e));
    }
    const Eigen::VectorXd mu = model.predict(E);
    // Sigma is evaluated at every row of E from the training rows, residuals and bandwidth, so
    // each draw has its own local scatter.
    const Eigen::VectorXd sigma = pod::predict_local_std(d.X, r, E, h);
    double acc = 0;
    for (Eigen::Index s = 0; s < E.rows(); ++s) {
      // PoD of one draw is 1 - F(z) with z = (t - mu) / sigma. For example, mu = 7, t = 6 and
      // sigma = 0.5 give z = -2, and a symmetric F gives a PoD close to 1.
      const double z = (t - mu(s)) / sigma(s);
      // Passing the tabulated CDF makes the reference use the same table as the engine, so any
      // remaining difference comes only from summation order.
      acc += 1.0 - (fast ? fast->cdf(z) : pod::cdf(dist, z));
    }
    // Every draw counts with equal weight. This is a plain Monte Carlo average, with no handling
    // of undefined draws.
    pod(g) = acc / static_cast<double>(E.rows());
    // The reported mean is the average prediction over the draws at this grid point, not the
    // prediction at the centre of the ranges.
    mean(g) = mu.mean();
  }
}

// One parameter per model family. The label becomes the test name suffix, and kriging chooses
// between the kriging fit and a degree-3 polynomial.
struct ModelCase {
  const char* label;
  bool kriging;
};
class MonteCarloPath : public ::testing::TestWithParam<ModelCase> {};

TEST_P(MonteCarloPath, MatchesDirectEvaluationWithNamedPlacement) {
  const Data d = make_data(80);
  const MeanModel model = GetParam().kriging
                              ? MeanModel(pod::fit_kriging_fixed(d.X, d.y, {.constant = 4.0, .length_scale = 20.0}, 0.01))
                              : MeanModel(pod::fit_polynomial(d.X, d.y, 3));
  // Residuals of the model at its own training rows feed the local standard deviation. They are
  // not the raw y values.
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const double h = 6.0;
  const DistributionInfo dist{"logistic", {0.05, 0.6}};
  Eigen::MatrixXd grid(4, 1);
  grid << 2.0, 4.5, 7.0, 9.5;  // Length
  // Depth is listed before Angle, so draw column 0 is Depth and column 1 is Angle. Angle is a
  // slice with equal bounds.
  NuisanceRanges ranges{{"Depth", {0.0, 2.0}}, {"Angle", {45.0, 45.0}}};
  const MultiDimPodOptions opts{.n_mc_samples = 150, .feature_names = {"Angle", "Length", "Depth"}, .poi_names = {"Length"}};
  const PodCurve got = compute_multi_dim_pod(grid, ranges, model, d.X, r, h, dist, 6.0, opts);
  Eigen::VectorXd pod, mean;
  // Length sits at position 1. The draws go to positions {2, 0} because Depth comes first in the
  // map, so the comparison only holds if the engine places nuisances by name.
  direct_pod(grid, nuisance_draws(ranges, 150), {1}, {2, 0}, model, d, r, h, dist, 6.0, pod, mean);
  for (Eigen::Index g = 0; g < grid.rows(); ++g) {
    EXPECT_NEAR(got.pod(g), pod(g), 1e-10) << g;
    EXPECT_NEAR(got.mean(g), mean(g), 1e-9) << g;
  }
  // Length rises along the grid and y grows with Length, so PoD at 9.5 must exceed PoD at 2.0.
  EXPECT_GT(pod(3), pod(0));  // a real curve, not a constant
}

INSTANTIATE_TEST_SUITE_P(Models, MonteCarloPath, ::testing::Values(ModelCase{"polynomial", false}, ModelCase{"kriging", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Layouts with several chunks of draws and several grid blocks; the
// reference evaluates the same tabulated CDF point by point, so the engine's
// factorised sums must agree to rounding.
struct LayoutCase {
  // Used as the instantiation name.
  const char* label;
  bool kriging;
  // PoI names in grid column order. Each must be one of Angle, Length or Depth.
  std::vector<std::string> pois;
  // Nuisances in map order. A range with equal bounds is a slice, and one with unequal bounds is
  // drawn over.
  NuisanceRanges ranges;
  int n_grid, n_draws;
  // "t" selects a Student-t with parameters {3.0, 0.1, 0.8}. Any other text selects gumbel_l with
  // {0.2, 0.7}.
  const char* dist;
};
class EngineAgainstDirect : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EngineAgainstDirect, AgreesToRounding) {
  const LayoutCase& c = GetParam();
  const Data d = make_data(90);
  const std::vector<std::string> features{"Angle", "Length", "Depth"};
  const MeanModel model = c.kriging
                              ? MeanModel(pod::fit_kriging_fixed(d.X, d.y, {.constant = 4.0, .length_scale = 25.0}, 0.01))
                              : MeanModel(pod::fit_polynomial(d.X, d.y, 3));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const DistributionInfo dist = std::string(c.dist) == "t" ? DistributionInfo{"t", {3.0, 0.1, 0.8}}
                                                            : DistributionInfo{"gumbel_l", {0.2, 0.7}};
  Eigen::MatrixXd grid(c.n_grid, static_cast<Eigen::Index>(c.pois.size()));
  for (Eigen::Index g = 0; g < grid.rows(); ++g) {
    for (std::size_t j = 0; j < c.pois.size(); ++j) {
      // A deterministic scramble into [0, 1]: u = (g * (7 + 5j) mod n_grid) / (n_grid - 1). With
      // n_grid = 5 and j = 0, rows 0..4 give residues 0, 2, 4, 1, 3, so u is 0, 0.5, 1, 0.25 and
      // 0.75. The grid is therefore not sorted.
      const double u = static_cast<double>((g * (7 + 5 * static_cast<Eigen::Index>(j))) % c.n_grid) / (c.n_grid - 1);
      // Maps u onto each input's range from make_data: Angle 0..90, Length 1..10, anything else
      // (Depth) 0..2.
      grid(g, static_cast<Eigen::Index>(j)) = c.pois[j] == "Angle" ? 90.0 * u : (c.pois[j] == "Length" ? 1.0 + 9.0 * u : 2.0 * u);
    }
  }
  const MultiDimPodOptions opts{.n_mc_samples = c.n_draws, .feature_names = features, .poi_names = c.pois};
  const std::vector<double> ts{4.0, 6.5};
  // A vector of thresholds returns a PodSpectrum with one pod column per threshold and a single
  // shared mean column.
  const PodSpectrum got = compute_multi_dim_pod(grid, c.ranges, model, d.X, r, 4.0, dist, ts, opts);
  std::vector<Eigen::Index> poi_pos, nuis_pos;
  // Positions are looked up by name in the feature list. Nuisance positions follow the iteration
  // order of c.ranges, which matches the columns of nuisance_draws.
  for (const auto& name : c.pois) poi_pos.push_back(std::find(features.begin(), features.end(), name) - features.begin());
  for (const auto& [name, range] : c.ranges) nuis_pos.push_back(std::find(features.begin(), features.end(), name) - features.begin());
  // The reference uses the same tabulated CDF as the engine, which is why the pod tolerance can be
  // 1e-12 rather than the CDF's own accuracy.
  const pod::FastCdf fast(dist);
  const Eigen::MatrixXd draws = nuisance_draws(c.ranges, c.n_draws);
  for (std::size_t k = 0; k < ts.size(); ++k) {
    Eigen::VectorXd pod, mean;
    direct_pod(grid, draws, poi_pos, nuis_pos, model, d, r, 4.0, dist, ts[k], pod, mean, &fast);
    // Column k of the spectrum belongs to threshold ts[k].
    EXPECT_LT((got.pod.col(static_cast<Eigen::Index>(k)) - pod).cwiseAbs().maxCoeff(), 1e-12) << ts[k];
    EXPECT_LT((got.mean - mean).cwiseAbs().maxCoeff(), 1e-10);
    // Guards against a vacuous pass: over the grid, PoD must vary by more than 0.1 for each
    // threshold.
    EXPECT_GT(pod.maxCoeff() - pod.minCoeff(), 0.1);  // the grid spans a real change of PoD
  }
}

// The cases mix active ranges, slices and one or two PoIs. In poly_slices_only every nuisance is a
// slice, so nuisance_draws yields a single row whatever n_draws asks for.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EngineAgainstDirect,
    ::testing::Values(
        LayoutCase{"poly_one_poi_active_and_slice", false, {"Length"}, {{"Angle", {0.0, 90.0}}, {"Depth", {1.2, 1.2}}}, 70, 600, "t"},
        LayoutCase{"kriging_one_poi_active_and_slice", true, {"Length"}, {{"Depth", {0.5, 0.5}}, {"Angle", {10.0, 80.0}}}, 70, 600, "gumbel_l"},
        LayoutCase{"poly_two_active", false, {"Length"}, {{"Depth", {0.0, 2.0}}, {"Angle", {0.0, 90.0}}}, 5, 513, "gumbel_l"},
        LayoutCase{"kriging_two_pois", true, {"Angle", "Length"}, {{"Depth", {0.0, 2.0}}}, 130, 300, "t"},
        LayoutCase{"poly_slices_only", false, {"Length", "Depth"}, {{"Angle", {30.0, 30.0}}}, 150, 3000, "t"}),
    [](const auto& info) { return std::string(info.param.label); });

// Computes once in the default task arena and once in a one-thread arena. EXPECT_EQ demands
// bitwise-equal matrices, so the result may not depend on how work is split between threads.
TEST(ComputeMultiDimPod, ResultsDoNotDependOnTheThreadCount) {
  const Data d = make_data(80);
  const MeanModel model(pod::fit_kriging_fixed(d.X, d.y, {.constant = 4.0, .length_scale = 20.0}, 0.01));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(150, 1.0, 10.0);
  const NuisanceRanges ranges{{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}};
  const MultiDimPodOptions opts{.n_mc_samples = 1500, .feature_names = {"Angle", "Length", "Depth"}, .poi_names = {"Length"}};
  const std::vector<double> ts{5.0, 7.0};
  const PodSpectrum many = compute_multi_dim_pod(grid, ranges, model, d.X, r, 3.0, {}, ts, opts);
  PodSpectrum one;
  tbb::task_arena single(1);
  // Work started inside execute on a task_arena of size 1 runs with a concurrency of one.
  single.execute([&] { one = compute_multi_dim_pod(grid, ranges, model, d.X, r, 3.0, {}, ts, opts); });
  EXPECT_EQ(one.pod, many.pod);
  EXPECT_EQ(one.mean, many.mean);
}

TEST(ComputeMultiDimPod, ZeroSigmaWithANuisanceCountsTheDrawsAboveTheThreshold) {
  // mean = a + b exactly, no scatter: at a = 0.25 with threshold 0.5 a draw
  // detects exactly when b > 0.25, and the Latin hypercube puts exactly 750
  // of 1000 draws (strata 250..999) there.
  Eigen::MatrixXd X(4, 2);
  // The four corners of the unit square. With y = a + b, a degree-1 fit reproduces the mean
  // exactly.
  X << 0, 0, 1, 0, 0, 1, 1, 1;
  const Eigen::VectorXd y = X.col(0) + X.col(1);
  const MeanModel model(pod::fit_polynomial(X, y, 1));
  Eigen::MatrixXd grid(3, 1);
  // At a = -2 the mean a + b lies in [-2, -1], and at a = 2 it lies in [2, 3]. Every draw is then
  // wholly below or wholly above 0.5, which gives exactly 0 and 1.
  grid << 0.25, -2.0, 2.0;
  // Residuals are all zero, so sigma is zero and each draw's PoD is a hard 0 or 1 from comparing
  // its mean with the threshold.
  const PodCurve c = compute_multi_dim_pod(grid, {{"b", {0.0, 1.0}}}, model, X, Eigen::VectorXd::Zero(4), 0.5,
                                           {"t", {2.0, 0.0, 1.0}}, 0.5, {.n_mc_samples = 1000});
  EXPECT_EQ(c.pod(0), 0.75);
  EXPECT_EQ(c.pod(1), 0.0);
  EXPECT_EQ(c.pod(2), 1.0);
}

TEST(ComputeMultiDimPod, MonteCarloAveragesOverTheDrawsWhosePodIsDefined) {
  // mean = a exactly (a polynomial written down in raw inputs). Residual 1
  // at b = 0 and 0 at b = 100, bandwidth 1: draws within about 38
  // bandwidths of b = 0 have sigma > 0, the others sigma = 0. At a = 0 =
  // threshold, a draw with sigma > 0 has PoD 1 - F(0) = 1/2 and one with
  // sigma = 0 has none (NaN): the point averages the defined draws.
  pod::PolynomialFit fit;
  fit.degree = 1;
  fit.n_inputs = 2;
  fit.intercept = 0.0;
  fit.coefficients = Eigen::Vector3d(0.0, 1.0, 0.0);
  const MeanModel model(fit);
  Eigen::MatrixXd X(2, 2);
  // Two training rows at b = 0 and b = 100 whose residuals, given below, are 1 and 0.
  X << 0.0, 0.0, 0.0, 100.0;
  Eigen::MatrixXd grid(2, 1);
  // a = 0 equals the threshold of 0 below, and a = 5 lies above it.
  grid << 0.0, 5.0;
  const PodCurve c = compute_multi_dim_pod(grid, {{"b", {0.0, 100.0}}}, model, X, Eigen::Vector2d(1.0, 0.0), 1.0, {},
                                           0.0, {.n_mc_samples = 500});
  EXPECT_NEAR(c.pod(0), 0.5, 1e-12);
  // At a = 5 a draw near b = 0 gets z = (0 - 5) / sigma with sigma close to 1. A draw far from b =
  // 0 has sigma 0 and a mean above the threshold, so its PoD is exactly 1.
  EXPECT_NEAR(c.pod(1), 1.0, 1e-6);  // 1 - F(-5) near b = 0, exactly 1 elsewhere
  // Every draw undefined: the point is NaN. The fast path (a slice only)
  // keeps its exact NaN, 0 and 1.
  const PodCurve none = compute_multi_dim_pod(grid, {{"b", {0.0, 100.0}}}, model, X, Eigen::Vector2d::Zero(), 1.0, {},
                                              0.0, {.n_mc_samples = 500});
  EXPECT_TRUE(std::isnan(none.pod(0)));
  EXPECT_EQ(none.pod(1), 1.0);
  Eigen::MatrixXd fast_grid(3, 1);
  fast_grid << -1.0, 0.0, 1.0;
  // The slice at b = 50 lies 50 bandwidths from b = 0, beyond the roughly 38 bandwidths where
  // sigma stays positive. Sigma is therefore 0, and means -1, 0 and 1 against threshold 0 give 0,
  // NaN and 1.
  const PodCurve fast = compute_multi_dim_pod(fast_grid, {{"b", {50.0, 50.0}}}, model, X, Eigen::Vector2d(1.0, 0.0),
                                              1.0, {}, 0.0);
  EXPECT_EQ(fast.pod(0), 0.0);
  EXPECT_TRUE(std::isnan(fast.pod(1)));
  EXPECT_EQ(fast.pod(2), 1.0);
}

// Without feature or PoI names, the grid supplies model column 0 and the nuisances b and c supply
// columns 1 and 2 in map order.
TEST(ComputeMultiDimPod, WithoutNamesGridComesFirstThenNuisancesInMapOrder) {
  const Data d = make_data(60);
  const MeanModel model(pod::fit_polynomial(d.X, d.y, 2));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  Eigen::MatrixXd grid(3, 1);
  grid << 10.0, 50.0, 80.0;  // column 0
  NuisanceRanges ranges{{"b", {1.0, 10.0}}, {"c", {0.5, 0.5}}};
  const DistributionInfo dist{"norm", {0.0, 1.0}};
  const PodCurve got = compute_multi_dim_pod(grid, ranges, model, d.X, r, 10.0, dist, 5.0, {.n_mc_samples = 100});
  Eigen::VectorXd pod, mean;
  direct_pod(grid, nuisance_draws(ranges, 100), {0}, {1, 2}, model, d, r, 10.0, dist, 5.0, pod, mean);
  EXPECT_LT((got.pod - pod).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((got.mean - mean).cwiseAbs().maxCoeff(), 1e-9);
}

// The only nuisance is a slice, so there is one draw and PoD is the exact formula at the single
// point (Angle, Length, 1.5).
TEST(ComputeMultiDimPod, SlicesOnlyTakeTheFastPathAtTheirValues) {
  const Data d = make_data(50);
  const MeanModel model(pod::fit_polynomial(d.X, d.y, 2));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  Eigen::MatrixXd grid(5, 2);
  grid << 10, 2, 20, 4, 30, 6, 40, 8, 50, 9;  // Angle, Length
  NuisanceRanges ranges{{"Depth", {1.5, 1.5}}};
  const DistributionInfo dist{"gumbel_r", {0.0, 0.7}};
  // Ranges made only of slices collapse to one draw, no matter how many samples are requested.
  EXPECT_EQ(nuisance_draws(ranges, 3000).rows(), 1);
  const std::vector<double> ts{4.0, 6.0, 8.0};
  // No options are given, so the two grid columns take model columns 0 and 1 and Depth takes
  // column 2.
  const PodSpectrum got = compute_multi_dim_pod(grid, ranges, model, d.X, r, 3.0, dist, ts);
  Eigen::MatrixXd E(5, 3);
  E << grid, Eigen::VectorXd::Constant(5, 1.5);
  const Eigen::VectorXd mu = model.predict(E), sigma = pod::predict_local_std(d.X, r, E, 3.0);
  ASSERT_EQ(got.pod.rows(), 5);
  ASSERT_EQ(got.pod.cols(), 3);
  for (Eigen::Index g = 0; g < 5; ++g) {
    EXPECT_NEAR(got.mean(g), mu(g), 1e-10);
    for (Eigen::Index k = 0; k < 3; ++k) {
      EXPECT_NEAR(got.pod(g, k), 1.0 - pod::cdf(dist, (ts[static_cast<std::size_t>(k)] - mu(g)) / sigma(g)), 1e-10);
    }
  }
}

// Each scalar-threshold call must equal the matching spectrum column bit for bit. A repeat call
// and a one-element threshold vector must also reproduce the same values.
TEST(ComputeMultiDimPod, VectorModeColumnsEqualScalarCallsAndRepeatExactly) {
  const Data d = make_data(70);
  const MeanModel model(pod::fit_polynomial(d.X, d.y, 3));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(7, 1.0, 10.0);
  NuisanceRanges ranges{{"Depth", {0.0, 2.0}}, {"Angle", {0.0, 90.0}}};
  const MultiDimPodOptions opts{.n_mc_samples = 300, .feature_names = {"Angle", "Length", "Depth"}, .poi_names = {"Length"}};
  const DistributionInfo dist{"t", {4.0, 0.0, 1.0}};
  const std::vector<double> ts{3.0, 5.5, 8.0};
  const PodSpectrum spectrum = compute_multi_dim_pod(grid, ranges, model, d.X, r, 5.0, dist, ts, opts);
  for (std::size_t k = 0; k < ts.size(); ++k) {
    const PodCurve c = compute_multi_dim_pod(grid, ranges, model, d.X, r, 5.0, dist, ts[k], opts);
    EXPECT_EQ(c.pod, spectrum.pod.col(static_cast<Eigen::Index>(k)));
    EXPECT_EQ(c.mean, spectrum.mean);
  }
  const PodSpectrum again = compute_multi_dim_pod(grid, ranges, model, d.X, r, 5.0, dist, ts, opts);
  EXPECT_EQ(again.pod, spectrum.pod);
  const PodSpectrum one = compute_multi_dim_pod(grid, ranges, model, d.X, r, 5.0, dist, std::vector<double>{5.5}, opts);
  EXPECT_EQ(one.pod.cols(), 1);
  EXPECT_EQ(one.pod.col(0), spectrum.pod.col(1));
}

TEST(ComputeMultiDimPod, ZeroSigmaGivesExactlyZeroOneOrNan) {
  // y = 2x exactly: residuals 0, sigma 0 everywhere.
  Eigen::MatrixXd X = Eigen::VectorXd::LinSpaced(6, 0.0, 5.0);
  const Eigen::VectorXd y = 2.0 * X.col(0);
  const MeanModel model(pod::fit_polynomial(X, y, 1));
  const Eigen::VectorXd r = Eigen::VectorXd::Zero(6);
  Eigen::MatrixXd grid(3, 1);
  grid << 0.5, 1.0, 2.0;  // mean 1, 2, 4 against threshold 2
  // The threshold is the model's own mean at the middle point (2 to within
  // rounding), so that the mean equals it exactly there.
  const double t = model.predict(grid)(1);
  ASSERT_NEAR(t, 2.0, 1e-14);
  const PodCurve c = compute_multi_dim_pod(grid, {}, model, X, r, 1.0, {}, t);
  // Means 1, 2 and 4 against threshold 2 with zero sigma give PoD 0 below, NaN where the mean
  // equals the threshold, and 1 above.
  EXPECT_EQ(c.pod(0), 0.0);
  EXPECT_TRUE(std::isnan(c.pod(1)));
  EXPECT_EQ(c.pod(2), 1.0);
  // The single-point PoD curve follows the same zero-sigma convention as the multi-dimensional
  // path.
  const auto curve = pod::compute_pod_curve(grid, model, X, r, 1.0, {}, t);
  EXPECT_EQ(curve.pod(0), 0.0);
  EXPECT_TRUE(std::isnan(curve.pod(1)));
  EXPECT_EQ(curve.pod(2), 1.0);
}

TEST(ComputeMultiDimPod, MonteCarloMeanIsTheAverageOverTheNuisanceNotTheCentre) {
  // y = n^2 on [0, 1]: the average is 1/3, the value at the centre 1/4.
  Eigen::MatrixXd X(21, 2);
  // Column 0 is held at 3.0, the grid value, so only the nuisance n changes the mean.
  X.col(0).setConstant(3.0);
  X.col(1) = Eigen::VectorXd::LinSpaced(21, 0.0, 1.0);
  const Eigen::VectorXd y = X.col(1).array().square();
  const MeanModel model(pod::fit_polynomial(X, y, 2));
  const Eigen::VectorXd r = Eigen::VectorXd::Constant(21, 0.1);
  Eigen::MatrixXd grid(1, 1);
  grid << 3.0;
  // No options are given, so the default number of Monte Carlo samples is used.
  const PodCurve c = compute_multi_dim_pod(grid, {{"n", {0.0, 1.0}}}, model, X, r, 0.2, {}, 0.5);
  EXPECT_NEAR(c.mean(0), 1.0 / 3.0, 1e-5);  // stratified: error far below 1/S
}

// Ranges a and b are active and s is a slice. Each draw column follows its range in map order.
TEST(NuisanceDraws, LatinHypercubeStratifiesEveryDimension) {
  NuisanceRanges ranges{{"a", {0.0, 10.0}}, {"s", {4.0, 4.0}}, {"b", {-1.0, 1.0}}};
  const Eigen::MatrixXd D = nuisance_draws(ranges, 1000);
  ASSERT_EQ(D.rows(), 1000);
  ASSERT_EQ(D.cols(), 3);
  std::set<long> strata_a, strata_b;
  for (Eigen::Index i = 0; i < 1000; ++i) {
    ASSERT_GE(D(i, 0), 0.0);
    ASSERT_LT(D(i, 0), 10.0);
    EXPECT_EQ(D(i, 1), 4.0);
    // Maps each draw to its stratum index floor(position * 1000) in 0..999. A thousand distinct
    // indices mean exactly one draw per stratum.
    strata_a.insert(static_cast<long>(std::floor(D(i, 0) / 10.0 * 1000)));
    strata_b.insert(static_cast<long>(std::floor((D(i, 2) + 1.0) / 2.0 * 1000)));
  }
  EXPECT_EQ(strata_a.size(), 1000u);
  EXPECT_EQ(strata_b.size(), 1000u);
  // A second call gives an identical matrix, so the draws are deterministic for the same ranges
  // and count.
  EXPECT_EQ(nuisance_draws(ranges, 1000), D);
  // Empty ranges still give one row, so a grid with no nuisances is evaluated once per grid point.
  EXPECT_EQ(nuisance_draws({}, 1000).rows(), 1);
}

// All three inputs are PoIs and there are no ranges, so the result must match the single-point PoD
// curve on the same six training rows.
TEST(ComputeMultiDimPod, EveryInputAPoiUsesTheGridItself) {
  const Data d = make_data(40);
  const MeanModel model(pod::fit_polynomial(d.X, d.y, 1));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const Eigen::MatrixXd grid = d.X.topRows(6);
  const auto c = compute_multi_dim_pod(grid, {}, model, d.X, r, 8.0, {}, 5.0);
  const auto direct = pod::compute_pod_curve(grid, model, d.X, r, 8.0, {}, 5.0);
  EXPECT_LT((c.pod - direct.pod).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((c.mean - direct.mean).cwiseAbs().maxCoeff(), 1e-12);
}

// Returns the message of an InvalidArgument, or "no error" when nothing is thrown. Any other
// exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "no error";
}

TEST(ComputeMultiDimPod, BadInputsAreRejectedWithClearMessages) {
  const Data d = make_data(30);
  const MeanModel model(pod::fit_polynomial(d.X, d.y, 1));
  const Eigen::VectorXd r = d.y - model.predict(d.X);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(3, 1, 9);
  const NuisanceRanges ranges{{"Depth", {0.0, 2.0}}, {"Angle", {0.0, 90.0}}};
  EXPECT_EQ(error_of([&] {
              (void)compute_multi_dim_pod(grid, ranges, model, d.X, r, 1.0, {}, 1.0,
                                          {.feature_names = {"Angle", "Length", "Depth"}, .poi_names = {"Width"}});
            }),
            "Variable 'Width' is not among the feature names ['Angle', 'Length', 'Depth']");
  // With no ranges, the one-column grid covers only 1 of the model's 3 inputs.
  EXPECT_EQ(error_of([&] { (void)compute_multi_dim_pod(grid, {}, model, d.X, r, 1.0, {}, 1.0); }),
            "The model has 3 inputs but the grid and nuisance ranges give 1");
  EXPECT_EQ(error_of([&] { (void)compute_multi_dim_pod(grid, ranges, model, d.X, r, 0.0, {}, 1.0); }),
            "Bandwidth must be a positive number, got 0.0");
  Eigen::MatrixXd bad = d.X;
  bad(3, 1) = std::numeric_limits<double>::quiet_NaN();
  // A NaN in a training row is rejected before any evaluation happens.
  EXPECT_EQ(error_of([&] { (void)compute_multi_dim_pod(grid, ranges, model, bad, r, 1.0, {}, 1.0); }),
            "Noise model data rows and residuals must be finite numbers");
  // Depth comes first in the map and is reported, so ranges are checked in map order.
  EXPECT_EQ(error_of([&] {
              (void)compute_multi_dim_pod(grid, {{"Depth", {0.0, std::nan("")}}, {"Angle", {1.0, 1.0}}}, model, d.X, r,
                                          1.0, {}, 1.0);
            }),
            "Nuisance range of 'Depth' must be finite, got (0.0, nan)");
}

}  // namespace
}  // namespace tessaron::integration
