// Bootstrap bounds: one iteration against an independent recomputation,
// the percentile reduction, worker counts, progress and cancellation, and
// the a90/95 rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RelCase {
  const char* label;
  std::vector<double> x, lower;
  double expected;
};
class ReliabilityPoint : public ::testing::TestWithParam<RelCase> {};

// Each case runs calculate_reliability_point with a target of 0.9 and checks where the lower curve
// first reaches it. In the first case the crossing lies between (1, 0.5) and (2, 0.95), at 1 +
// 0.4/0.45 = 17/9, and the later dip to 0.85 does not move it.
TEST_P(ReliabilityPoint, FollowsTheRunningMaximumRule) {
  const auto& c = GetParam();
  const double got = calculate_reliability_point(c.x, c.lower, 0.9);
  // A NaN expectation marks a curve that never reaches the target, and NaN never compares equal to
  // anything, so it needs its own check.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    // The tolerance allows for rounding in inexact crossings such as 17/9.
    EXPECT_NEAR(got, c.expected, 1e-14);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReliabilityPoint,
    ::testing::Values(RelCase{"first_crossing_ignores_dip", {1, 2, 3, 4}, {0.5, 0.95, 0.85, 0.97}, 17.0 / 9.0},
                      RelCase{"plateau_at_target_gives_last_equal", {1, 2, 3, 4}, {0.5, 0.9, 0.9, 0.95}, 3.0},
                      RelCase{"starts_above_target", {1, 2, 3}, {0.93, 0.95, 0.99}, 1.0},
                      RelCase{"never_reached", {1, 2, 3}, {0.5, 0.89, 0.7}, kNaN},
                      RelCase{"reaches_exactly_at_end", {1, 2, 3}, {0.5, 0.6, 0.9}, 3.0},
                      RelCase{"linear_between_points", {0, 10}, {0.8, 1.0}, 5.0}),
    [](const auto& info) { return std::string(info.param.label); });

// The second call leaves out the target to use the default, and the length check must fail before
// any crossing search.
TEST(ReliabilityPoint, MismatchedLengthsAreRejected) {
  const std::vector<double> x{1, 2}, l{0.1};
  EXPECT_THROW((void)calculate_reliability_point(x, l), InvalidArgument);
}

// The rule is: no value gives 1, a positive value is used as given, and -1 gives the core count
// minus one but never less than 1.
TEST(BootstrapWorkerCount, FollowsTheRule) {
  EXPECT_EQ(bootstrap_worker_count(std::nullopt), 1);
  EXPECT_EQ(bootstrap_worker_count(1), 1);
  EXPECT_EQ(bootstrap_worker_count(3), 3);
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0, so any count of 1 or less must still give one worker.
  EXPECT_EQ(bootstrap_worker_count(-1), cores <= 1 ? 1 : static_cast<int>(cores) - 1);
  // A try/catch is used instead of EXPECT_THROW so the exact message can be compared, and FAIL
  // catches a call that returns normally.
  try {
    (void)bootstrap_worker_count(0);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "n_jobs must be -1 or at least 1, got 0");
  }
}

// X holds three columns in the order of kFeatures (Length, Angle, Depth), with one outcome per
// row.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

// The fixed seed makes every call with the same n return identical data, so repeated tests see the
// same sample.
Data make_data(int n) {
  Rng rng(9);
  Data d;
  d.X.resize(n, 3);
  d.y.resize(n);
  for (int i = 0; i < n; ++i) {
    // Each row takes four uniform01 draws in a fixed order: Length scaled to 1..10, Angle to
    // 0..90, Depth to 0..2, and one noise draw.
    const double l = 1 + 9 * uniform01(rng), a = 90 * uniform01(rng), dep = 2 * uniform01(rng);
    d.X.row(i) << l, a, dep;
    // The noise band widens with Length, from a total width of 0.25 at Length 1 to 0.7 at Length
    // 10.
    d.y(i) = 0.5 + 0.9 * l - 0.01 * a + 0.2 * dep + (0.2 + 0.05 * l) * (uniform01(rng) - 0.5);
  }
  return d;
}

// Angle is integrated over its whole span, while Depth is pinned at 1 by a zero-width range.
const integration::NuisanceRanges kRanges{{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}};
const std::vector<std::string> kFeatures{"Length", "Angle", "Depth"};
const std::vector<std::string> kPois{"Length"};

class SingleStep : public ::testing::TestWithParam<bool> {};

TEST_P(SingleStep, EqualsRefitOnTheResampleWithAllItsRows) {
  const bool kriging = GetParam();
  const Data d = make_data(60);
  // A 5×1 grid of Length values from 2 to 9, one column per PoI.
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(5, 2.0, 9.0);
  const KrigingKernel kernel{.constant = 9.0, .length_scale = 30.0};
  const std::string type = kriging ? "Kriging" : "Polynomial";
  const ModelParams params = kriging ? ModelParams(kernel) : ModelParams(2);
  const DistributionInfo dist{"norm", {0.0, 1.0}};
  // Both generators share a seed, so replay repeats the draws the step is expected to make when it
  // picks its resample rows.
  Rng rng(123), replay(123);
  const Eigen::VectorXd curve = _single_bootstrap_step(d.X, d.y, grid, 5.0, type, params, 1.5, dist, kRanges, 60, rng,
                                                       {.feature_names = kFeatures, .poi_names = kPois});
  // Independent recomputation: same indices, full resample (duplicates kept).
  Eigen::MatrixXd Xb(60, 3);
  // Drawing with replacement keeps duplicate rows, matching the resample the step fits.
  Eigen::VectorXd yb(60);
  for (int r = 0; r < 60; ++r) {
    const auto i = static_cast<Eigen::Index>(uniform_index(replay, 60));
    Xb.row(r) = d.X.row(i);
    yb(r) = d.y(i);
  }
  // The nugget is 1% of the resample's variance, computed as the mean squared deviation from the
  // mean (dividing by n), and the step must use the same value for the curves to agree.
  const double alpha = 0.01 * (yb.array() - yb.mean()).square().mean();
  const MeanModel model = kriging ? MeanModel(fit_kriging_fixed(Xb, yb, kernel, alpha)) : MeanModel(fit_polynomial(Xb, yb, 2));
  // The residuals are taken on the resample rows themselves, duplicates included.
  const Eigen::VectorXd rb = yb - model.predict(Xb);
  const auto expected = integration::compute_multi_dim_pod(grid, kRanges, model, Xb, rb, 1.5, dist, 5.0,
                                                           {.n_mc_samples = 1000, .feature_names = kFeatures, .poi_names = kPois});
  ASSERT_EQ(curve.size(), 5);
  // A tolerance of 1e-9 means any difference in resampling, fitting or the 1000-sample setting
  // would show.
  EXPECT_LT((curve - expected.pod).cwiseAbs().maxCoeff(), 1e-9);
  // POD must rise from Length 2 to 9, which rules out a flat curve trivially matching.
  EXPECT_GT(curve(4), curve(0));
}

INSTANTIATE_TEST_SUITE_P(Models, SingleStep, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "kriging" : "polynomial"); });

// The same check over other layouts: slices only (no draws), two PoIs,
// every input a PoI, and a small sample where most rows repeat.
struct StepCase {
  const char* label;
  bool kriging;
  int n;
  std::vector<std::string> pois;
  integration::NuisanceRanges ranges;
};
class SingleStepLayouts : public ::testing::TestWithParam<StepCase> {};

TEST_P(SingleStepLayouts, EqualsRefitOnTheResampleWithAllItsRows) {
  const StepCase& c = GetParam();
  const Data d = make_data(c.n);
  // Each PoI adds one grid column.
  const auto q = static_cast<Eigen::Index>(c.pois.size());
  Eigen::MatrixXd grid(12, q);
  for (Eigen::Index g = 0; g < 12; ++g) {
    for (Eigen::Index j = 0; j < q; ++j) {
      // The multiplier 1+5j makes the columns differ: column 0 runs g/11, column 1 alternates
      // between 0 and 6/11 (g=1 gives 6 mod 12 = 6, g=2 gives 12 mod 12 = 0), and column 2 runs
      // downward (g=1 gives 11/11).
      const double u = static_cast<double>((g * (1 + 5 * j)) % 12) / 11.0;
      const auto& name = c.pois[static_cast<std::size_t>(j)];
      // u is mapped onto each input's data span, and any name other than Length or Angle is
      // treated as Depth.
      grid(g, j) = name == "Length" ? 1.0 + 9.0 * u : (name == "Angle" ? 90.0 * u : 2.0 * u);
    }
  }
  const KrigingKernel kernel{.constant = 6.0, .length_scale = 25.0};
  const ModelParams params = c.kriging ? ModelParams(kernel) : ModelParams(3);
  const DistributionInfo dist{"laplace", {0.0, 0.7}};
  Rng rng(77), replay(77);
  const Eigen::VectorXd curve = _single_bootstrap_step(d.X, d.y, grid, 5.5, c.kriging ? "Kriging" : "Polynomial", params,
                                                       2.0, dist, c.ranges, static_cast<std::size_t>(c.n), rng,
                                                       {.feature_names = kFeatures, .poi_names = c.pois});
  Eigen::MatrixXd Xb(c.n, 3);
  Eigen::VectorXd yb(c.n);
  for (int r = 0; r < c.n; ++r) {
    const auto i = static_cast<Eigen::Index>(uniform_index(replay, static_cast<std::size_t>(c.n)));
    Xb.row(r) = d.X.row(i);
    yb(r) = d.y(i);
  }
  const double alpha = 0.01 * (yb.array() - yb.mean()).square().mean();
  const MeanModel model = c.kriging ? MeanModel(fit_kriging_fixed(Xb, yb, kernel, alpha)) : MeanModel(fit_polynomial(Xb, yb, 3));
  const Eigen::VectorXd rb = yb - model.predict(Xb);
  const auto expected = integration::compute_multi_dim_pod(
      grid, c.ranges, model, Xb, rb, 2.0, dist, 5.5, {.n_mc_samples = 1000, .feature_names = kFeatures, .poi_names = c.pois});
  ASSERT_EQ(curve.size(), 12);
  // The curve must move by at least 0.1 across the grid so the agreement check is not met by a
  // constant.
  EXPECT_LT((curve - expected.pod).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_GT(curve.maxCoeff() - curve.minCoeff(), 0.1);
}

// The cases also list ranges in a different order and give the PoIs in reverse order in
// kriging_two_pois. The case with n = 25 resamples a small set, so duplicates dominate.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SingleStepLayouts,
    ::testing::Values(
        StepCase{"polynomial_slices_only", false, 80, {"Length"}, {{"Angle", {45.0, 45.0}}, {"Depth", {1.0, 1.0}}}},
        StepCase{"kriging_slices_only", true, 80, {"Length"}, {{"Depth", {0.5, 0.5}}, {"Angle", {20.0, 20.0}}}},
        StepCase{"polynomial_two_pois", false, 80, {"Length", "Angle"}, {{"Depth", {0.0, 2.0}}}},
        StepCase{"kriging_two_pois", true, 80, {"Angle", "Length"}, {{"Depth", {0.0, 2.0}}}},
        StepCase{"kriging_every_input_a_poi", true, 60, {"Length", "Angle", "Depth"}, {}},
        StepCase{"kriging_most_rows_repeat", true, 25, {"Length"}, {{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}}}),
    [](const auto& info) { return std::string(info.param.label); });

// With one iteration there is only one curve, so both percentile bounds come from it and must be
// exactly equal.
TEST(BootstrapPodCi, OneIterationGivesEqualBoundsAndProgressIsReported) {
  const Data d = make_data(40);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(4, 2.0, 9.0);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  const PodBounds b = bootstrap_pod_ci(d.X, d.y, grid, 5.0, "Polynomial", 1, 1.5, {},
                                       {.n_boot = 1, .nuisance_ranges = kRanges, .feature_names = kFeatures,
                                        .poi_names = kPois, .progress = [&](std::size_t k, std::size_t n) { seen.emplace_back(k, n); }});
  EXPECT_EQ(b.lower, b.upper);
  // Progress is reported once, as (completed, total) = (1, 1).
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}}));
}

// Even with two workers, the progress calls must arrive with counts 1 through 40 in order.
TEST(BootstrapPodCi, BoundsAreOrderedAndProgressCountsEveryIterationInParallel) {
  const Data d = make_data(50);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(6, 1.0, 10.0);
  std::vector<std::size_t> done;
  const PodBounds b = bootstrap_pod_ci(d.X, d.y, grid, 5.0, "Polynomial", 2, 1.5, {"logistic", {0.0, 0.6}},
                                       {.n_boot = 40, .nuisance_ranges = kRanges, .n_jobs = 2, .feature_names = kFeatures,
                                        .poi_names = kPois, .progress = [&](std::size_t k, std::size_t) { done.push_back(k); }});
  ASSERT_EQ(done.size(), 40u);
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
  // Every bound must be a probability, and the lower bound must never exceed the upper one.
  for (Eigen::Index g = 0; g < grid.rows(); ++g) {
    EXPECT_LE(b.lower(g), b.upper(g));
    EXPECT_GE(b.lower(g), 0.0);
    EXPECT_LE(b.upper(g), 1.0);
  }
  // With Angle averaged over 0..90 and Depth at 1, the mean is about 0.5 + 0.9 - 0.45 + 0.2 = 1.15
  // at Length 1 and about 9.25 at Length 10, against the threshold of 5.
  EXPECT_LT(b.upper(0), 0.5);  // mean well below the threshold at the small end
  EXPECT_GT(b.lower(5), 0.5);  // and well above at the large end
}

// Turns a thrown Error into its message so tests can compare strings. Exceptions of other types
// still propagate.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(BootstrapPodCi, MisuseAndCancellationAreReported) {
  const Data d = make_data(20);
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(3, 2.0, 9.0);
  const BootstrapOptions base{.n_boot = 5, .nuisance_ranges = kRanges, .feature_names = kFeatures, .poi_names = kPois};
  // The options are taken by value, so each variant is a separate copy of base.
  auto run = [&](const std::string& type, const ModelParams& p, BootstrapOptions o) {
    return error_of([&] { (void)bootstrap_pod_ci(d.X, d.y, grid, 5.0, type, p, 1.5, {}, o); });
  };
  BootstrapOptions zero = base;
  zero.n_boot = 0;
  EXPECT_EQ(run("Polynomial", 1, zero), "n_boot must be at least 1, got 0");
  EXPECT_EQ(run("Spline", 1, base), "Unknown model type 'Spline': expected 'Polynomial' or 'Kriging'");
  // A degree is given where a kernel is required, and the next line checks the reverse mismatch.
  EXPECT_EQ(run("Kriging", 2, base), "A Kriging model needs its fitted kernel as model_params");
  EXPECT_EQ(run("Polynomial", KrigingKernel{}, base), "A Polynomial model needs its degree as model_params");
  // With no rows at all, the call is rejected even though X and y agree in length.
  EXPECT_EQ(error_of([&] {
              (void)bootstrap_pod_ci(Eigen::MatrixXd(0, 3), Eigen::VectorXd(0), grid, 5.0, "Polynomial", 1, 1.5, {}, base);
            }),
            "Bootstrap needs n_samples rows of X and y (n_samples 0, rows 0, outcomes 0)");
  // The flag is already set before the call, so the run must stop with the cancellation error. The
  // flag outlives the call, so the pointer stays valid throughout.
  std::atomic<bool> cancel{true};
  BootstrapOptions cancelled = base;
  cancelled.cancel = &cancel;
  EXPECT_EQ(run("Polynomial", 1, cancelled), "Bootstrap cancelled");
}

}  // namespace
}  // namespace tessaron::pod
