// Coverage check of the a90/95 point and the calibrated bound: the exact
// binomial interval and error quantiles against closed forms, the check
// against an independent brute-force loop over the same synthetic studies,
// repeatability, the level choice, seeded and re-estimating bootstraps, and
// (slow) the calibrated bound's coverage on fresh studies of a known model.
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::pod {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kThreshold = 12.0;

// ---- exact binomial interval ------------------------------------------------

struct CpCase {
  const char* label;
  int k, n;
  double lower, upper;
};
class ClopperPearson : public ::testing::TestWithParam<CpCase> {};

TEST_P(ClopperPearson, MatchesTheClosedForms) {
  const auto& c = GetParam();
  const BinomialInterval i = clopper_pearson(c.k, c.n);
  EXPECT_NEAR(i.lower, c.lower, 1e-12);
  EXPECT_NEAR(i.upper, c.upper, 1e-12);
}

// k = 0: upper = 1 - (alpha/2)^(1/n); k = n: lower = (alpha/2)^(1/n);
// k = 1 of 2: P(X >= 1) = 1 - (1-p)^2 = 0.025 and P(X <= 1) = 1 - p^2 = 0.025.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClopperPearson,
    ::testing::Values(CpCase{"none_of_ten", 0, 10, 0.0, 1.0 - std::pow(0.025, 0.1)},
                      CpCase{"all_of_ten", 10, 10, std::pow(0.025, 0.1), 1.0},
                      CpCase{"one_of_two", 1, 2, 1.0 - std::sqrt(0.975), std::sqrt(0.975)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ClopperPearson, EightyFourOfAHundredGivesTheIntervalUsersQuote) {
  const BinomialInterval i = clopper_pearson(84, 100);
  EXPECT_NEAR(i.lower, 0.75, 0.005);
  EXPECT_NEAR(i.upper, 0.91, 0.005);
}

TEST(ClopperPearson, RejectsImpossibleCounts) {
  try {
    (void)clopper_pearson(5, 4);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "A binomial interval needs 0 <= k <= n, n >= 1 and a confidence in (0, 1), got k 5, n 4, confidence 0.95");
  }
}

// ---- error quantiles ---------------------------------------------------------

struct QuantileCase {
  const char* label;
  DistributionInfo dist;
  double p, expected;
};
class ErrorQuantile : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(ErrorQuantile, InvertsTheDistribution) {
  const auto& c = GetParam();
  const double q = quantile(c.dist, c.p);
  EXPECT_NEAR(q, c.expected, 1e-9 * std::max(1.0, std::abs(c.expected)));
  EXPECT_NEAR(cdf(c.dist, q), c.p, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorQuantile,
    ::testing::Values(
        QuantileCase{"norm", {"norm", {1.0, 2.0}}, 0.975, 1.0 + 2.0 * 1.959963984540054},
        QuantileCase{"gumbel_r", {"gumbel_r", {1.0, 2.0}}, 0.3, 1.0 - 2.0 * std::log(-std::log(0.3))},
        QuantileCase{"gumbel_l", {"gumbel_l", {1.0, 2.0}}, 0.3, 1.0 + 2.0 * std::log(-std::log(0.7))},
        QuantileCase{"logistic", {"logistic", {-1.0, 0.5}}, 0.8, -1.0 + 0.5 * std::log(0.8 / 0.2)},
        QuantileCase{"laplace_low", {"laplace", {0.0, 3.0}}, 0.1, 3.0 * std::log(0.2)},
        QuantileCase{"laplace_high", {"laplace", {0.0, 3.0}}, 0.9, -3.0 * std::log(0.2)},
        // Student's t with 1 degree of freedom is Cauchy: tan(pi (p - 1/2)).
        QuantileCase{"t_cauchy", {"t", {1.0, 2.0, 0.5}}, 0.9, 2.0 + 0.5 * std::tan(M_PI * 0.4)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ErrorQuantile, OutsideTheOpenUnitIntervalIsNaN) {
  EXPECT_TRUE(std::isnan(quantile({"norm", {0.0, 1.0}}, 0.0)));
  EXPECT_TRUE(std::isnan(quantile({"norm", {0.0, 1.0}}, 1.0)));
}

// ---- a fitted analysis of one input ------------------------------------------

// 60 rows of Signal = 2 Length + (0.5 + 0.1 Length) e, e standard normal;
// the analysis fitted to it (straight line, its noise model) with a
// standard normal error distribution set by hand: that is the truth the
// synthetic studies are drawn from.
CoverageModel one_input_model(int n = 60) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> N;
  CoverageModel m;
  m.X.resize(n, 1);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    const double L = 0.5 + 9.5 * (i + 0.5) / n;
    m.X(i, 0) = L;
    y(i) = 2.0 * L + (0.5 + 0.1 * L) * N(gen);
  }
  m.mean_model = MeanModel(fit_polynomial(m.X, y, 1));
  m.residuals = y - m.mean_model.predict(m.X);
  m.bandwidth = optimise_bandwidth(m.X, m.residuals);
  m.dist_info = {"norm", {0.0, 1.0}};
  m.X_eval = VectorXd::LinSpaced(100, m.X.minCoeff(), m.X.maxCoeff());
  m.threshold = kThreshold;
  return m;
}

// The truth's a90, computed from its parts: PoD = 1 - Phi((t - mean) / sigma)
// on the grid, first crossing of 0.9.
double truth_a90(const CoverageModel& m) {
  const VectorXd mu = m.mean_model.predict(m.X_eval);
  const VectorXd sigma = predict_local_std(m.X, m.residuals, m.X_eval, m.bandwidth);
  VectorXd pod(mu.size());
  for (Eigen::Index g = 0; g < mu.size(); ++g) pod(g) = 0.5 * std::erfc((m.threshold - mu(g)) / sigma(g) / std::sqrt(2.0));
  return calculate_reliability_point({m.X_eval.data(), 100}, {pod.data(), 100}, 0.9);
}

TEST(CoverageCheck, AgreesWithABruteForceLoopOverSyntheticStudies) {
  const CoverageModel m = one_input_model();
  const int R = 150, B = 100;
  const CoverageReport report = check_coverage(m, {.n_studies = R, .n_boot = B, .seed = 7, .n_jobs = 2});
  const double truth = truth_a90(m);
  EXPECT_NEAR(report.true_a90, truth, 1e-9);
  ASSERT_EQ(report.a90_95.size(), static_cast<std::size_t>(R));

  // Independent loop: its own error stream and sampler, the analysis steps
  // as a study runs them, the bootstrap through its public entry point.
  std::mt19937_64 gen(2024);
  std::normal_distribution<double> N;
  const VectorXd mu = m.mean_model.predict(m.X);
  const VectorXd sigma = predict_local_std(m.X, m.residuals, m.X, m.bandwidth);
  int covered = 0;
  for (int s = 0; s < R; ++s) {
    VectorXd y(m.X.rows());
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) = mu(i) + sigma(i) * N(gen);
    const MeanModel fit(fit_polynomial(m.X, y, 1));
    const VectorXd r = y - fit.predict(m.X);
    const double h = optimise_bandwidth(m.X, r);
    const DistributionInfo dist = infer_best_distribution(r, m.X, h);
    const PodBounds bounds = bootstrap_pod_ci(m.X, y, m.X_eval, m.threshold, kPolynomial, 1, h, dist,
                                              {.n_boot = B, .progress = [](std::size_t, std::size_t) {},
                                               .seed = static_cast<std::uint64_t>(s)});
    const double a = calculate_reliability_point({m.X_eval.data(), 100}, {bounds.lower.data(), 100}, 0.9);
    if (std::isnan(a) || a >= truth) ++covered;
  }
  const double p_check = report.coverage, p_brute = static_cast<double>(covered) / R;
  // Two independent estimates of one proportion: within three standard
  // errors of their difference.
  const double p = 0.5 * (p_check + p_brute);
  EXPECT_LE(std::abs(p_check - p_brute), 3.0 * std::sqrt(std::max(p * (1 - p), 0.02) * 2.0 / R))
      << "check " << p_check << ", brute force " << p_brute;

  // The summary fields follow from the per-study points.
  int n_covered = 0;
  std::vector<double> margins;
  for (double a : report.a90_95) {
    n_covered += std::isnan(a) || a >= report.true_a90;
    margins.push_back(std::isnan(a) ? std::numeric_limits<double>::infinity() : a - report.true_a90);
  }
  EXPECT_EQ(report.n_covered, n_covered);
  EXPECT_DOUBLE_EQ(report.coverage, n_covered / static_cast<double>(R));
  EXPECT_DOUBLE_EQ(report.interval.lower, clopper_pearson(n_covered, R).lower);
  std::sort(margins.begin(), margins.end());
  EXPECT_DOUBLE_EQ(report.median_margin, 0.5 * (margins[R / 2 - 1] + margins[R / 2]));
  EXPECT_GT(report.seconds, 0.0);
}

TEST(CoverageCheck, RepeatsWithItsSeedOnAnyNumberOfWorkers) {
  const CoverageModel m = one_input_model(40);
  const CoverageOptions base{.n_studies = 6, .n_boot = 20, .seed = 3, .factors = {0.5, 2.0}};
  CoverageOptions one = base, two = base, other = base;
  one.n_jobs = 1;
  two.n_jobs = 2;
  other.seed = 4;
  const CoverageReport a = check_coverage(m, one), b = check_coverage(m, two), c = check_coverage(m, other);
  EXPECT_EQ(a.a90_95, b.a90_95);
  EXPECT_NE(a.a90_95, c.a90_95);
  ASSERT_EQ(a.levels.size(), 2u);
  EXPECT_EQ(a.levels[0].factor, 0.5);
  EXPECT_NEAR(a.levels[1].level, 100.0 * 0.5 * std::erfc(2.0 * 1.959963984540054 / std::sqrt(2.0)), 1e-12);
  // A lower band never crosses 0.9 earlier: coverage can only grow with the widening.
  EXPECT_LE(a.levels[0].n_covered, a.n_covered);
  EXPECT_GE(a.levels[1].n_covered, a.n_covered);
}

TEST(CoverageCheck, ReportsProgressAndStopsWhenCancelled) {
  const CoverageModel m = one_input_model(40);
  std::vector<std::size_t> seen;
  (void)check_coverage(m, {.n_studies = 3, .n_boot = 5, .progress = [&](std::size_t done, std::size_t total) {
                             EXPECT_EQ(total, 3u);
                             seen.push_back(done);
                           }});
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
  std::atomic<bool> cancel{true};
  try {
    (void)check_coverage(m, {.n_studies = 3, .n_boot = 5, .cancel = &cancel});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Coverage check cancelled");
  }
}

TEST(CoverageCheck, NeedsACurveThatReachesTheTarget) {
  CoverageModel m = one_input_model(40);
  m.threshold = 100.0;  // far above every mean
  try {
    (void)check_coverage(m, {.n_studies = 2, .n_boot = 5});
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "The fitted PoD curve never reaches 0.9: there is no a90 whose bound could be checked.");
  }
}

// ---- level choice --------------------------------------------------------------

CoverageReport report_with(std::vector<std::pair<double, double>> factors) {
  CoverageReport r;
  for (const auto& [factor, coverage] : factors) {
    LevelCoverage l;
    l.factor = factor;
    l.level = equivalent_level(factor);
    l.coverage = coverage;
    r.levels.push_back(l);
  }
  return r;
}

TEST(CalibratedLevel, TakesTheSmallestWideningThatReachesTheNominalCoverage) {
  const auto chosen = choose_calibrated_level(report_with({{0.5, 0.90}, {1.0, 0.94}, {1.5, 0.95}, {3.0, 0.99}}));
  EXPECT_EQ(chosen.factor, 1.5);
  EXPECT_EQ(chosen.coverage, 0.95);
  EXPECT_TRUE(chosen.reached);
  const auto fallback = choose_calibrated_level(report_with({{1.0, 0.80}, {4.0, 0.90}, {2.0, 0.85}}));
  EXPECT_EQ(fallback.factor, 4.0);
  EXPECT_FALSE(fallback.reached);
  EXPECT_THROW((void)choose_calibrated_level(CoverageReport{}), InvalidArgument);
}

TEST(CalibratedLevel, WideningOneIsTheBootstrapBandAndMapsToItsLevel) {
  MatrixXd curves(5, 2);
  curves << 0.1, 0.5, 0.2, 0.6, 0.3, 0.7, 0.4, 0.8, 0.5, 0.9;
  // Column 0: 2.5th percentile 0.1 + 0.1 * 0.1 = 0.11, median 0.3.
  const VectorXd one = widened_lower_band(curves, 1.0), two = widened_lower_band(curves, 2.0);
  EXPECT_NEAR(one(0), 0.11, 1e-15);
  EXPECT_NEAR(two(0), 0.3 - 2.0 * 0.19, 1e-15);
  EXPECT_NEAR(two(1), 0.7 - 2.0 * 0.19, 1e-15);
  EXPECT_NEAR(equivalent_level(1.0), 2.5, 1e-12);
  EXPECT_NEAR(equivalent_level(0.0), 50.0, 1e-12);
}

// ---- seeded and re-estimating bootstraps ------------------------------------------

TEST(BootstrapScheme, SeededRunsRepeatAndEveryEstimateCanBeRedone) {
  const CoverageModel m = one_input_model(50);
  const VectorXd y = m.mean_model.predict(m.X) + m.residuals;
  auto run = [&](BootstrapScheme scheme, std::optional<int> jobs) {
    return bootstrap_pod_curves(m.X, y, m.X_eval, m.threshold, kPolynomial, 1, m.bandwidth, m.dist_info,
                                {.n_boot = 12, .n_jobs = jobs, .progress = [](std::size_t, std::size_t) {},
                                 .seed = 9, .scheme = scheme});
  };
  const MatrixXd plain = run({}, 1);
  EXPECT_EQ(plain, run({}, 2));
  // Without a nuisance there are no draws: fresh draws change nothing, so
  // the general path reproduces the fast one.
  EXPECT_LT((run({.fresh_draws = true}, 1) - plain).cwiseAbs().maxCoeff(), 1e-9);
  for (const BootstrapScheme scheme : {BootstrapScheme{.refit_bandwidth = true}, BootstrapScheme{.refit_distribution = true},
                                       BootstrapScheme{.parametric = true}}) {
    const MatrixXd curves = run(scheme, 2);
    EXPECT_EQ(curves, run(scheme, 1));
    EXPECT_TRUE(((curves.array() >= 0.0) && (curves.array() <= 1.0)).all());
    EXPECT_GT((curves - plain).cwiseAbs().maxCoeff(), 1e-6);
  }
}

// ---- the study's entry points --------------------------------------------------------

DataTable one_input_table(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> N;
  std::vector<double> L, S;
  for (int i = 0; i < n; ++i) {
    L.push_back(0.5 + 9.5 * (i + 0.5) / n);
    S.push_back(2.0 * L.back() + (0.5 + 0.1 * L.back()) * N(gen));
  }
  DataTable t;
  t.set_column("Length", L);
  t.set_column("Signal", S);
  return t;
}

TEST(StudyCoverage, CalibratedBoundIsReportedBesideTheBootstrapOne) {
  const console::ConsoleCapture capture;
  SimulationStudy study;
  EXPECT_THROW((void)study.check_coverage(), InvalidArgument);
  study.add_data(one_input_table(40, 1), {.outcome_col = "Signal"});
  const PodResults plain = study.pod("Length", kThreshold, {.n_boot = 20});
  EXPECT_TRUE(std::isnan(plain.a90_95_calibrated));
  EXPECT_FALSE(plain.calibration.has_value());

  const PodResults r = study.pod("Length", kThreshold,
                                 {.n_boot = 30, .bound = "calibrated", .calibration_studies = 12,
                                  .calibration_seed = 5});
  ASSERT_TRUE(r.calibration.has_value());
  EXPECT_EQ(r.calibration->n_studies, 12);
  EXPECT_EQ(r.calibration->n_boot, 30);
  EXPECT_EQ(r.calibration->levels.size(), kCalibrationFactors.size());
  EXPECT_EQ(r.calibrated_factor, choose_calibrated_level(*r.calibration).factor);
  EXPECT_EQ(r.calibrated_level, equivalent_level(r.calibrated_factor));
  // The calibrated band is never narrower than the bootstrap's, so its
  // point never comes earlier.
  EXPECT_GE(r.calibrated_factor, 1.0);
  EXPECT_FALSE(r.a90_95_calibrated < r.a90_95);
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "5. Calibrating the a90/95 bound (12 synthetic studies of 30 iterations)..."),
            lines.end());

  const CoverageReport check = study.check_coverage({.n_studies = 4, .n_boot = 10});
  EXPECT_EQ(check.n_studies, 4);
  try {
    (void)study.pod("Length", kThreshold, {.n_boot = 5, .bound = "exact"});
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown bound 'exact': expected 'bootstrap', 'calibrated' or 'leave-one-out'");
  }
}

TEST(StudyCoverage, LeaveOneOutBoundRunsTheAnalysisWithTheOtherDistributionAndKeepsTheCachesApart) {
  const console::ConsoleCapture capture;
  SimulationStudy study;
  study.add_data(one_input_table(80, 3), {.outcome_col = "Signal"});
  const PodResults plain = study.pod("Length", kThreshold, {.n_boot = 0});
  const PodResults loo = study.pod("Length", kThreshold, {.n_boot = 0, .bound = "leave-one-out"});
  EXPECT_EQ(plain.bound, "bootstrap");
  EXPECT_EQ(loo.bound, "leave-one-out");
  // Same mean model and bandwidth; the residuals brought to the errors'
  // scale by the fit's leverage, and the distribution inferred from them
  // scaled without their own weight (so the curve differs).
  EXPECT_EQ(loo.bandwidth, plain.bandwidth);
  const VectorXd scaled = plain.residuals.cwiseProduct(leverage_of(plain.mean_model, plain.X).factors());
  EXPECT_EQ(loo.residuals, scaled);
  EXPECT_GT((loo.residuals.cwiseAbs() - plain.residuals.cwiseAbs()).minCoeff(), -1e-15);
  const DistributionInfo expected = infer_best_distribution(scaled, plain.X, plain.bandwidth, ResidualScaling::WithoutOwn);
  EXPECT_EQ(loo.dist_info.name, expected.name);
  EXPECT_EQ(loo.dist_info.params, expected.params);
  EXPECT_GT((loo.curves.pod - plain.curves.pod).cwiseAbs().maxCoeff(), 1e-6);
  // Caches answer each bound with its own curve, in any order.
  const PodResults again = study.pod("Length", kThreshold, {.n_boot = 0});
  EXPECT_EQ(again.curves.pod, plain.curves.pod);
  EXPECT_EQ(study.pod("Length", kThreshold, {.n_boot = 0, .bound = "leave-one-out"}).curves.pod, loo.curves.pod);
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "   -> Selected Distribution: " + expected.name + " (residuals scaled without their own weight)"),
            lines.end());
  // A new slice keeps the bound.
  EXPECT_EQ(study.update_slice({})->bound, "leave-one-out");
}

TEST(StudyCoverage, NeedsAnAnalysisOfOnePoi) {
  SimulationStudy study;
  try {
    (void)study.check_coverage();
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "No PoD analysis to check: run pod first.");
  }
}

// ---- slow: the calibrated bound on fresh studies of a known model ---------------------------

TEST(CalibratedBoundSlow, CoversTheTrueA90InNinetyFivePercentOfFreshStudies) {
  // Fresh studies of Signal = 2 Length + (0.5 + 0.1 Length) e, e standard
  // normal: the true a90 solves 2 L - z (0.5 + 0.1 L) = t with z the 90 %
  // normal quantile.
  const double z = 1.2815515655446004;
  const double true_a90 = (kThreshold + 0.5 * z) / (2.0 - 0.1 * z);
  const int M = 60, R = 100, B = 100;
  int covered = 0, covered_plain = 0;
  for (int s = 0; s < M; ++s) {
    CoverageModel m;
    const DataTable t = one_input_table(60, 100 + static_cast<std::uint64_t>(s));
    m.X = Eigen::Map<const VectorXd>(t.numbers("Length").data(), 60);
    const VectorXd y = Eigen::Map<const VectorXd>(t.numbers("Signal").data(), 60);
    m.mean_model = MeanModel(fit_polynomial(m.X, y, 1));
    m.residuals = y - m.mean_model.predict(m.X);
    m.bandwidth = optimise_bandwidth(m.X, m.residuals);
    m.dist_info = infer_best_distribution(m.residuals, m.X, m.bandwidth);
    m.X_eval = VectorXd::LinSpaced(100, m.X.minCoeff(), m.X.maxCoeff());
    m.threshold = kThreshold;
    const MatrixXd curves = bootstrap_pod_curves(m.X, y, m.X_eval, m.threshold, kPolynomial, 1, m.bandwidth,
                                                 m.dist_info,
                                                 {.n_boot = B, .progress = [](std::size_t, std::size_t) {},
                                                  .seed = static_cast<std::uint64_t>(s)});
    const CoverageReport report = check_coverage(
        m, {.n_studies = R, .n_boot = B, .seed = 1000 + static_cast<std::uint64_t>(s), .n_jobs = 2,
            .factors = kCalibrationFactors});
    const CalibratedLevel level = choose_calibrated_level(report);
    auto point = [&](double factor) {
      const VectorXd band = widened_lower_band(curves, factor);
      return calculate_reliability_point({m.X_eval.data(), 100}, {band.data(), 100}, 0.9);
    };
    const double calibrated = point(level.factor), plain = point(1.0);
    covered += std::isnan(calibrated) || calibrated >= true_a90;
    covered_plain += std::isnan(plain) || plain >= true_a90;
  }
  // Accept unless the count is in the lower 0.5 % tail of Binomial(M, 0.95).
  const boost::math::binomial_distribution<double> nominal(M, kNominalCoverage);
  const double lowest = boost::math::quantile(nominal, 0.005);
  EXPECT_GE(covered, std::floor(lowest)) << "calibrated " << covered << " of " << M << ", plain " << covered_plain;
}

// Fresh studies of two inputs: Signal = 2 Length + 3 cos(Angle) + (0.5 +
// 0.1 Length) e, e standard normal, Length uniform on 0.5-10, Angle on
// 0-60 degrees, threshold 12 (true a90 5.496, integrated over Angle).
DataTable two_input_table(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> N;
  std::uniform_real_distribution<double> U;
  std::vector<double> L, A, S;
  for (int i = 0; i < n; ++i) {
    L.push_back(0.5 + 9.5 * U(gen));
    A.push_back(60.0 * U(gen));
    S.push_back(2.0 * L.back() + 3.0 * std::cos(A.back() * std::numbers::pi / 180.0) +
                (0.5 + 0.1 * L.back()) * N(gen));
  }
  DataTable t;
  t.set_column("Length", L);
  t.set_column("Angle", A);
  t.set_column("Signal", S);
  return t;
}

TEST(LeaveOneOutBoundSlow, CoversTheTrueA90InNinetyFivePercentOfTwoHundredFreshStudies) {
  // 200 fresh studies, each analysed as a user would (model chosen by
  // cross-validation, the leave-one-out bound), on two workers. 100
  // bootstrap iterations instead of the usual 200 keep the test within its
  // time. They do not flatter the bound: the interpolated 2.5 % point of
  // 100 curves lies on average at about the 3.4 % point of their
  // distribution (of 200, about 3.0 %), a slightly narrower band.
  const double true_a90 = 5.4962;
  const int M = 200;
  const console::ConsoleCapture quiet;  // the studies' lines, from both workers
  std::vector<double> points(M);
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int s = next++; s < M; s = next++) {
      SimulationStudy study;
      study.add_data(two_input_table(200, 500 + static_cast<std::uint64_t>(s)), {.outcome_col = "Signal"});
      const PodResults r = study.pod("Length", kThreshold,
                                     {.nuisance_cols = {"Angle"}, .n_boot = 100, .n_jobs = 1,
                                      .progress = [](std::size_t, std::size_t) {}, .seed = static_cast<std::uint64_t>(s),
                                      .verbose = false, .bound = "leave-one-out"});
      points[static_cast<std::size_t>(s)] = r.a90_95;
    }
  };
  {
    std::jthread a(worker), b(worker);
  }
  int covered = 0;
  for (double p : points) covered += !(p < true_a90);  // a point not reached covers
  // Fails when the count is in the lower 0.5 % tail of Binomial(200, 0.95).
  const boost::math::binomial_distribution<double> nominal(M, kNominalCoverage);
  EXPECT_GE(covered, std::floor(boost::math::quantile(nominal, 0.005))) << covered << " of " << M;
}

}  // namespace
}  // namespace tessaron::pod
