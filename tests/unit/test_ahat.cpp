// The classical linear â-versus-a analysis against hand-computed values:
// least-squares line and scatter, the normal PoD curve, bootstrap bounds of
// exactly linear data, the signal figure, and SimulationStudy::linear_pod
// and visualise_linear with their lines and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "tessaron/base/console.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::ahat {
namespace {

namespace fs = std::filesystem;
using Eigen::VectorXd;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out(i++) = x;
  return out;
}

TEST(FitLinearAHat, MatchesTheHandComputedLine) {
  // x̄ = 2.5, ȳ = 5, Sxx = 5, Sxy = 9.7: slope 1.94, intercept 0.15;
  // residuals 0.01, -0.13, 0.23, -0.11: Σe² = 0.082, τ = sqrt(0.082 / 2).
  const auto [model, tau] = fit_linear_a_hat_model(vec({1, 2, 3, 4}), vec({2.1, 3.9, 6.2, 7.8}));
  // τ divides Σe² by N - 2 = 2, not by N, so it is the residual standard error of a two-parameter
  // fit.
  EXPECT_NEAR(model.slope, 1.94, 1e-12);
  EXPECT_NEAR(model.intercept, 0.15, 1e-12);
  EXPECT_NEAR(tau, std::sqrt(0.041), 1e-12);
}

TEST(FitLinearAHat, LogarithmsOfBothVariables) {
  // a' = 0, 1, 2 and â' = 1, 3.5, 5: slope 2, intercept 7/6, Σe² = 1/6, N - 2 = 1.
  const double e = std::exp(1.0);
  const auto [model, tau] =
      fit_linear_a_hat_model(vec({1.0, e, e * e}), vec({e, std::exp(3.5), std::exp(5.0)}), {.xlog = true, .ylog = true});
  EXPECT_NEAR(model.slope, 2.0, 1e-12);
  // On the log scale x̄' = 1 and ȳ' = 19/6, so intercept = 19/6 - 2·1 = 7/6; the fitted 7/6, 19/6,
  // 31/6 leave residuals -1/6, 2/6, -1/6.
  EXPECT_NEAR(model.intercept, 7.0 / 6.0, 1e-12);
  EXPECT_NEAR(tau, std::sqrt(1.0 / 6.0), 1e-12);
}

// Equal PoI values make Sxx zero; the fit is expected to return slope exactly 0 and the intercept
// ȳ = (1 + 2 + 6) / 3 = 3 instead of dividing by zero, leaving residuals -2, -1, 3.
TEST(FitLinearAHat, EqualPoiValuesGiveAFlatLineThroughTheMean) {
  const auto [model, tau] = fit_linear_a_hat_model(vec({2, 2, 2}), vec({1, 2, 6}));
  EXPECT_EQ(model.slope, 0.0);
  EXPECT_DOUBLE_EQ(model.intercept, 3.0);
  EXPECT_DOUBLE_EQ(tau, std::sqrt(14.0));  // (4 + 1 + 9) / 1
}

// One refused input: name becomes the case's test name, X and y with transforms t go to the fit,
// and message must equal what() exactly.
struct BadFit {
  const char* name;
  VectorXd X, y;
  LinearTransforms t;
  const char* message;
};

class FitLinearAHatErrors : public ::testing::TestWithParam<BadFit> {};

// FAIL() is reached only if the fit returns; an exception of another type escapes the catch and
// errors the test instead.
TEST_P(FitLinearAHatErrors, AreClear) {
  try {
    (void)fit_linear_a_hat_model(GetParam().X, GetParam().y, GetParam().t);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// Each name must be a unique identifier, since the lambda below makes it the gtest parameter name.
// The messages quote the offending value with one decimal, and TwoPoints is refused because N - 2
// = 0 leaves no degree of freedom for τ.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitLinearAHatErrors,
    ::testing::Values(BadFit{"ZeroPoiWithXlog", vec({1, 0, 2}), vec({1, 2, 3}), {.xlog = true},
                             "Cannot take the logarithm of the PoI values (xlog): 0.0 is not positive."},
                      BadFit{"NegativeSignalWithYlog", vec({1, 2, 3}), vec({1, -2, 3}), {.ylog = true},
                             "Cannot take the logarithm of the signal values (ylog): -2.0 is not positive."},
                      BadFit{"TwoPoints", vec({1, 2}), vec({1, 2}), {},
                             "The linear model needs at least 3 points to estimate its scatter, got 2."},
                      BadFit{"UnequalLengths", vec({1, 2, 3}), vec({1, 2}), {},
                             "X and y must have the same length (got 3 and 2)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinearPodCurve, NormalPodAroundTheThreshold) {
  // μ = 1 + 2a = 4, 5, 5.5, 7; z = (5 - μ) / 0.5 = 2, 0, -1, -4.
  const auto [pod, mean] = compute_linear_pod_curve(vec({1.5, 2.0, 2.25, 3.0}), {.intercept = 1, .slope = 2}, 0.5, 5.0);
  // PoD is 1 - Φ(z), so z = 2 gives Φ(-2) ≈ 0.02275, z = 0 exactly 0.5, z = -1 ≈ 0.8413 and z = -4
  // ≈ 0.99997.
  EXPECT_NEAR(pod(0), 0.022750131948179195, 1e-15);
  EXPECT_DOUBLE_EQ(pod(1), 0.5);
  EXPECT_NEAR(pod(2), 0.8413447460685429, 1e-15);
  EXPECT_NEAR(pod(3), 0.9999683287581669, 1e-15);
  // The returned mean is μ itself in signal units, compared exactly because 1 + 2a is exact for
  // these grid values.
  EXPECT_EQ(mean, vec({4, 5, 5.5, 7}));
}

TEST(LinearPodCurve, LogTransformsUseLnOfGridAndThreshold) {
  // μ' = 1 + 2 ln a; at a = e: 3 = ln t, so PoD 0.5; mean back in signal units.
  const double e = std::exp(1.0);
  const auto [pod, mean] =
      compute_linear_pod_curve(vec({1.0, e}), {.intercept = 1, .slope = 2}, 1.0, std::exp(3.0), {.xlog = true, .ylog = true});
  EXPECT_NEAR(pod(0), 0.022750131948179195, 1e-12);  // z = (3 - 1) / 1
  EXPECT_NEAR(pod(1), 0.5, 1e-12);
  // The mean is exp(μ'): μ' = 1 at a = 1 gives e, μ' = 3 at a = e gives e³; the looser 1e-9 on the
  // next check allows for e³ ≈ 20.
  EXPECT_NEAR(mean(0), e, 1e-12);
  EXPECT_NEAR(mean(1), std::exp(3.0), 1e-9);
  // With ylog a threshold of 0 cannot be logged, and with xlog a grid value of -1 cannot; both are
  // refused with InvalidArgument.
  EXPECT_THROW((void)compute_linear_pod_curve(vec({1.0}), {}, 1.0, 0.0, {.ylog = true}), InvalidArgument);
  EXPECT_THROW((void)compute_linear_pod_curve(vec({-1.0}), {}, 1.0, 1.0, {.xlog = true}), InvalidArgument);
}

TEST(LinearPodCurve, ZeroScatterIsAStep) {
  // τ = 0 is expected to give a step, not NaN: μ = 1 below the threshold 2 gives 0, μ equal to it
  // gives exactly 0.5, μ = 3 gives 1.
  const auto [pod, mean] = compute_linear_pod_curve(vec({1, 2, 3}), {.intercept = 0, .slope = 1}, 0.0, 2.0);
  EXPECT_EQ(pod, vec({0.0, 0.5, 1.0}));
}

// 10 points exactly on â = 2a: every resample with two distinct points
// refits the same line with τ = 0.
const VectorXd kA = vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
const VectorXd kSignal = 2.0 * kA;

TEST(LinearBootstrap, ExactlyLinearDataGiveStepBounds) {
  // With threshold 9.1 the crossing is at a = 4.55: μ = 2, 8, 9 fall below (PoD 0) and μ = 9.2, 16
  // lie above (PoD 1), so grid points 4.5 and 4.6 bracket the step.
  const VectorXd grid = vec({1.0, 4.0, 4.5, 4.6, 8.0});
  const auto bounds = bootstrap_linear_pod_ci(kA, kSignal, grid, 9.1, {.n_boot = 200, .n_jobs = 2});
  EXPECT_EQ(bounds.lower, vec({0, 0, 0, 1, 1}));
  EXPECT_EQ(bounds.upper, vec({0, 0, 0, 1, 1}));
  // A single bootstrap step with a fixed seed and default transforms must return the same step
  // vector as the full interval.
  Rng rng(7);
  EXPECT_EQ(_single_linear_bootstrap_step(kA, kSignal, grid, 9.1, {}, rng), vec({0, 0, 0, 1, 1}));
}

TEST(LinearBootstrap, SeededBoundsDoNotDependOnTheWorkerCount) {
  VectorXd X(40), y(40);
  for (int i = 0; i < 40; ++i) {
    X(i) = 1.0 + i * 0.25;
    y(i) = 0.5 + 1.5 * X(i) + ((i * 7) % 5 - 2) * 0.4;
  }
  const VectorXd grid = VectorXd::LinSpaced(25, 1.0, 10.75);
  // Same seed with one worker and with three: equal bounds mean the resamples drawn do not depend
  // on how iterations are split between workers.
  const auto one = bootstrap_linear_pod_ci(X, y, grid, 8.0, {.n_boot = 300, .n_jobs = 1, .seed = 5});
  const auto three = bootstrap_linear_pod_ci(X, y, grid, 8.0, {.n_boot = 300, .n_jobs = 3, .seed = 5});
  EXPECT_EQ(one.lower, three.lower);
  EXPECT_EQ(one.upper, three.upper);
  const auto [model, tau] = fit_linear_a_hat_model(X, y);
  const auto [pod, mean] = compute_linear_pod_curve(grid, model, tau, 8.0);
  for (Eigen::Index g = 0; g < grid.size(); ++g) {
    EXPECT_LE(one.lower(g), one.upper(g));
    // Only where the point PoD is strictly between 0.05 and 0.95 must it lie strictly inside the
    // bounds; near 0 or 1 the bounds may touch it.
    if (pod(g) > 0.05 && pod(g) < 0.95) {
      EXPECT_LT(one.lower(g), pod(g));
      EXPECT_GT(one.upper(g), pod(g));
    }
  }
}

TEST(LinearBootstrap, RefusesNoIterationsAndBadWorkerCounts) {
  // n_boot = 0 and n_jobs = 0 are each refused; kA doubles as the evaluation grid since only the
  // options matter here.
  EXPECT_THROW((void)bootstrap_linear_pod_ci(kA, kSignal, kA, 9.0, {.n_boot = 0}), InvalidArgument);
  EXPECT_THROW((void)bootstrap_linear_pod_ci(kA, kSignal, kA, 9.0, {.n_boot = 5, .n_jobs = 0}), InvalidArgument);
}

TEST(LinearSignalFigure, DrawsDataLineThresholdAndBand) {
  const auto ax = plot_linear_signal_model(kA, kSignal, vec({1, 10}), {.intercept = 0, .slope = 2}, 9.1, 0.5,
                                           {.poi_name = "Length"});
  EXPECT_EQ(ax->title(), "Standard \u00e2 vs a Model (Length)");
  EXPECT_EQ(ax->xlabel(), "Length");
  EXPECT_EQ(ax->ylabel(), "Signal Response");
  ASSERT_EQ(ax->scatters().size(), 1u);
  EXPECT_EQ(ax->scatters()[0]->label, "Simulation Data");
  EXPECT_DOUBLE_EQ(ax->scatters()[0]->alpha, 0.5);
  const auto lines = ax->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]->label, "Mean Response");
  // The mean line at a = 1 and a = 10 is 2·1 = 2 and 2·10 = 20.
  EXPECT_EQ(lines[0]->y, (std::vector<double>{2, 20}));
  EXPECT_EQ(lines[1]->label, "Threshold (9.10)");
  // The band lines sit 2τ = 1 from the mean: the upper one, 3 and 21, at index 2, the lower one, 1
  // and 19, at index 3.
  EXPECT_EQ(lines[2]->y, (std::vector<double>{3, 21}));
  EXPECT_EQ(lines[3]->y, (std::vector<double>{1, 19}));
  ASSERT_EQ(ax->fills().size(), 1u);
  EXPECT_EQ(ax->fills()[0]->label, "95% Prediction Interval (Constant SD)");
  EXPECT_EQ(ax->xaxis().scale, figure::Scale::Linear);
  ASSERT_NE(ax->legend_ptr(), nullptr);
  EXPECT_TRUE(ax->xaxis().minor_grid.visible);
  EXPECT_EQ(ax->figure().width(), 8.0);
  EXPECT_EQ(ax->figure().height(), 6.0);
}

TEST(LinearSignalFigure, LogSignalBandIsAsymmetricInSignalUnits) {
  // Both transforms on: the band is ±2τ = ±1 around μ' before exponentiating, and both axes switch
  // to log scale.
  const auto ax = plot_linear_signal_model(kA, kSignal, vec({1.0}), {.intercept = 0.0, .slope = 1.0}, 3.0, 0.5,
                                           {.xlog = true, .ylog = true});
  const auto lines = ax->lines();
  // μ' = ln 1 = 0: mean 1, band e^1 and e^-1.
  EXPECT_DOUBLE_EQ(lines[0]->y[0], 1.0);
  EXPECT_DOUBLE_EQ(lines[2]->y[0], std::exp(1.0));
  EXPECT_DOUBLE_EQ(lines[3]->y[0], std::exp(-1.0));
  EXPECT_EQ(ax->xaxis().scale, figure::Scale::Log);
  EXPECT_EQ(ax->yaxis().scale, figure::Scale::Log);
}

// --- SimulationStudy --------------------------------------------------------------------

SimulationStudy linear_study() {
  // Ten rows, Length 1..10 and Signal 2..20, with Signal named as the outcome column.
  SimulationStudy s;
  std::vector<double> a(kA.data(), kA.data() + kA.size()), sig(kSignal.data(), kSignal.data() + kSignal.size());
  s.add_data(DataTable::from_numeric_columns({{"Length", a}, {"Signal", sig}}), {.outcome_col = "Signal"});
  return s;
}

TEST(StudyLinearPod, PrintsTheProtocolAndTheHandComputedA9095) {
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  // Clearing after setup means the expected lines begin with the validation that linear_pod runs
  // itself.
  cap.clear();
  const LinearPodResults r = s.linear_pod("Length", 9.1, {.n_boot = 100});
  // Grid 1 + i/11: the PoD steps from 0 (i = 39, a = 4.5454...) to 1 (i = 40);
  // 0.9 is reached at 1 + 39/11 + 0.9/11 = 4.62727...
  EXPECT_THAT(cap.lines(), ElementsAre("Running validation...", "Validation passed. 10 valid rows ready.",
                                       "--- Starting Linear a-hat vs a Analysis (PoI: Length) ---",
                                       "Running Bootstrap (100 iterations) to establish classical confidence bounds...",
                                       "   -> Classical a90/95 Reliability Index: 4.627",
                                       "--- Linear Analysis Complete ---"));
  // a90/95 equals a90 here: every refit is the same line with τ = 0, so the lower bound collapses
  // onto the PoD step.
  EXPECT_NEAR(r.a90_95, 1.0 + 39.0 / 11.0 + 0.9 / 11.0, 1e-12);
  // The PoD curve steps from 0 to 1 between grid points 39 and 40, so it
  // first reaches 0.5 and 0.9 by interpolation between them.
  EXPECT_NEAR(r.a50, 1.0 + 39.0 / 11.0 + 0.5 / 11.0, 1e-12);
  EXPECT_NEAR(r.a90, 1.0 + 39.0 / 11.0 + 0.9 / 11.0, 1e-12);
  // X_eval holds 100 points from 1 to 10, spacing 9/99 = 1/11, which is where the 1 + i/11 grid
  // comes from.
  ASSERT_EQ(r.X_eval.size(), 100);
  EXPECT_EQ(r.X_eval(0), 1.0);
  EXPECT_EQ(r.X_eval(99), 10.0);
  EXPECT_DOUBLE_EQ(r.X_eval(40), 1.0 + 40.0 / 11.0);
  EXPECT_EQ(r.model.slope, 2.0);
  EXPECT_EQ(r.tau, 0.0);
  EXPECT_EQ(r.curves.pod(39), 0.0);
  EXPECT_EQ(r.curves.pod(40), 1.0);
  EXPECT_EQ(r.curves.ci_lower(40), 1.0);
  EXPECT_EQ(r.poi_col, "Length");
  EXPECT_EQ(r.threshold, 9.1);
  // The run is kept on the study while pod_results stays empty.
  ASSERT_TRUE(s.linear_pod_results.has_value());
  EXPECT_EQ(s.linear_pod_results->curves.pod, r.curves.pod);
  EXPECT_FALSE(s.pod_results.has_value());
}

TEST(StudyLinearPod, PrintsAUnitOnlyWhenTheCallerNamesOne) {
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  (void)s.linear_pod("Length", 9.1, {.n_boot = 20, .unit = "mm"});
  // The unit follows the number after one space; without a unit the line ends at the number, as
  // the previous test shows.
  EXPECT_THAT(cap.lines(), Contains("   -> Classical a90/95 Reliability Index: 4.627 mm"));
}

TEST(StudyLinearPod, UnreachedTargetPrintsNoA9095ButStoresTheRecord) {
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  // Validating first and clearing leaves only the analysis lines. Threshold 100 is never reached
  // because μ is at most 20, so the PoD stays 0 and no a90/95 line is printed, yet the record is
  // still stored.
  s._validate();
  cap.clear();
  (void)s.linear_pod("Length", 100.0, {.n_boot = 20});
  EXPECT_THAT(cap.lines(), ElementsAre(StartsWith("---"), StartsWith("Running Bootstrap"), "--- Linear Analysis Complete ---"));
  EXPECT_TRUE(s.linear_pod_results.has_value());
}

TEST(StudyLinearPod, UnusableInputsAreRefusedBeforeAnythingIsWritten) {
  console::ConsoleCapture cap;
  SimulationStudy empty;
  // An empty study fails validation, which prints its two lines, and the error wraps the
  // validation's reason.
  try {
    (void)empty.linear_pod("Length", 1.0);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Cannot run linear PoD analysis: No valid data available.");
  }
  EXPECT_THAT(cap.lines(), ElementsAre("Running validation...", StartsWith("Validation FAILED: ")));

  SimulationStudy s = linear_study();
  (void)s.linear_pod("Length", 9.1, {.n_boot = 10});
  cap.clear();
  // After one successful run the refusals below print nothing: an unknown column, n_boot = 0 and
  // n_jobs = 0.
  try {
    (void)s.linear_pod("Depth", 1.0);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Variable 'Depth' not found in data columns.");
  }
  EXPECT_THROW((void)s.linear_pod("Length", 9.1, {.n_boot = 0}), InvalidArgument);
  EXPECT_THROW((void)s.linear_pod("Length", 9.1, {.n_jobs = 0}), InvalidArgument);
  EXPECT_TRUE(cap.lines().empty());
  // A log of a non-positive threshold fails; the previous record stays.
  EXPECT_THROW((void)s.linear_pod("Length", -1.0, {.ylog = true, .n_boot = 10}), InvalidArgument);
  EXPECT_EQ(s.linear_pod_results->threshold, 9.1);
}

TEST(StudyLinearPod, NewDataEmptyTheRecordAndFigures) {
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  (void)s.linear_pod("Length", 9.1, {.n_boot = 10});
  // visualise_linear stores two figures, which add_data then discards along with the results when
  // new rows arrive.
  s.visualise_linear(false);
  EXPECT_EQ(s.linear_plots.size(), 2u);
  s.add_data(DataTable::from_numeric_columns({{"Length", {11.0}}, {"Signal", {22.0}}}));
  EXPECT_FALSE(s.linear_pod_results.has_value());
  EXPECT_TRUE(s.linear_plots.empty());
}

TEST(StudyVisualiseLinear, BeforeAnyAnalysisOnlyTheNoticeIsWritten) {
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  cap.clear();
  // With no results only the notice is printed, no figure is stored and no file with the prefix is
  // written.
  s.visualise_linear(false, "never");
  EXPECT_THAT(cap.lines(), ElementsAre("No linear PoD results found. Please run .linear_pod() first."));
  EXPECT_TRUE(s.linear_plots.empty());
  EXPECT_FALSE(fs::exists("never_linear_signal.png"));
}

TEST(StudyVisualiseLinear, SavesBothFigures) {
  // A directory named by process id keeps concurrent test processes from writing the same files;
  // it is removed at the end.
  const fs::path dir = fs::temp_directory_path() / ("tessaron_ahat_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  console::ConsoleCapture cap;
  SimulationStudy s = linear_study();
  (void)s.linear_pod("Length", 9.1, {.n_boot = 10});
  cap.clear();
  const std::string prefix = (dir / "run1").string();
  s.visualise_linear(false, prefix);
  EXPECT_THAT(cap.lines(), ElementsAre("Plots saved to " + prefix + "_linear_*.png"));
  // Files are named prefix + _linear_signal.png and _linear_pod.png; more than 1000 bytes shows a
  // real image was written, not an empty file.
  EXPECT_GT(fs::file_size(dir / "run1_linear_signal.png"), 1000u);
  EXPECT_GT(fs::file_size(dir / "run1_linear_pod.png"), 1000u);
  // Stored keys come in drawing order: signal_model, then pod_curve.
  EXPECT_EQ(s.linear_plots.keys(), (std::vector<std::string>{"signal_model", "pod_curve"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaron::ahat
