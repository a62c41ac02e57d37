// Sample-sufficiency diagnostics: the three tests and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/design/diagnostics.hpp"

namespace tessaron::diagnostics {
namespace {

using ::testing::ElementsAre;
// Stands for a missing ratio in the coverage cases and for a threshold that is not a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Deterministic, irregular values in [0, 1) without a random stream.
double scramble(int i, double k) { return std::fmod(std::abs(std::sin(i * k)) * 1000.0, 1.0); }

// n rows of two inputs spread over [0, 10) and an outcome with small noise.
DataTable noisy_linear(int n, double noise = 0.3) {
  // a rises with i, its step roughly 10/n plus a fraction, while b is scattered over [0, 10); y =
  // 5 + 2a - 0.5b, and the noise added stays within ±noise/2.
  std::vector<double> a, b, y;
  for (int i = 0; i < n; ++i) {
    a.push_back(10.0 * (i + scramble(i, 1.3)) / n);
    b.push_back(10.0 * scramble(i, 2.7));
    y.push_back(5.0 + 2.0 * a.back() - 0.5 * b.back() + noise * (scramble(i, 5.1) - 0.5));
  }
  return DataTable::from_numeric_columns({{"a", a}, {"b", b}, {"y", y}});
}

// Returns the message of any Error, or "<no error>", so both outcomes can be compared as strings.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------
// Coverage

DataTable one_column(const std::vector<Cell>& cells) { return DataTable::from_columns({{"x", cells}}); }

// Ten values from 0 to 9 leave gaps of 1 over a range of 9; 1/9 is reported rounded to four places
// as 0.1111, and it passes the default threshold of 0.2.
TEST(InputCoverage, EvenlySpacedValuesGiveOneNinth) {
  std::vector<Cell> v;
  for (int i = 9; i >= 0; --i) v.emplace_back(i);  // order must not matter
  const auto rec = _check_input_coverage(one_column(v), {"x"}).at("x");
  EXPECT_DOUBLE_EQ(rec.min, 0.0);
  EXPECT_DOUBLE_EQ(rec.max, 9.0);
  EXPECT_DOUBLE_EQ(rec.max_gap_ratio, 0.1111);
  EXPECT_TRUE(rec.sufficient_coverage);
}

struct CoverageCase {
  const char* name;
  std::vector<Cell> values;
  double threshold;
  double reported_ratio;  // NaN: missing
  bool pass;
};

class InputCoverageVerdict : public ::testing::TestWithParam<CoverageCase> {};

// A case passes only when the unrounded ratio is below the threshold, and the rounded ratio is
// what gets reported.
TEST_P(InputCoverageVerdict, UsesTheUnroundedRatioStrictly) {
  const auto& c = GetParam();
  const auto rec = _check_input_coverage(one_column(c.values), {"x"}, c.threshold).at("x");
  if (std::isnan(c.reported_ratio)) {
    EXPECT_TRUE(std::isnan(rec.max_gap_ratio));
    EXPECT_TRUE(std::isnan(rec.max));
  } else {
    EXPECT_DOUBLE_EQ(rec.max_gap_ratio, c.reported_ratio);
  }
  EXPECT_EQ(rec.sufficient_coverage, c.pass);
}

// In GapOfHalfTheRange the gap from 2 to 7 is 5 over a range of 10, so 0.5 < 0.6. A constant
// column or a single value has no gap and reports 0. A missing cell makes the ratio and max NaN
// and fails even at 0.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputCoverageVerdict,
    ::testing::Values(
        // gaps of 1 over a range of 5: exactly 0.2, which fails at 0.2
        CoverageCase{"RatioEqualToThresholdFails", {0, 1, 2, 3, 4, 5}, 0.2, 0.2, false},
        // largest gap 1.99999 over 10: 0.199999 reports as 0.2 but passes
        CoverageCase{"JustBelowRoundsUpButPasses", {0.0, 1.99999, 3, 4, 5, 6, 7, 8, 9, 10}, 0.2, 0.2, true},
        CoverageCase{"GapOfHalfTheRange", {0, 1, 2, 7, 8, 9, 10}, 0.6, 0.5, true},
        CoverageCase{"ConstantColumnPasses", {3.5, 3.5, 3.5}, 0.2, 0.0, true},
        CoverageCase{"SingleValuePasses", {1.0}, 0.2, 0.0, true},
        CoverageCase{"MissingValueFails", {0, 1, 2, Cell::missing(), 3}, 0.9, kNaN, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The result's keys follow the order of the requested inputs, not the table's column order; a text
// cell throws WrongType.
TEST(InputCoverage, KeepsInputOrderAndRefusesText) {
  auto df = DataTable::from_columns({{"b", {1, 2, 3}}, {"a", {0, 5, 10}}});
  EXPECT_EQ(_check_input_coverage(df, {"b", "a"}).keys(), (std::vector<std::string>{"b", "a"}));
  auto text = DataTable::from_columns({{"x", {Cell(1), Cell("abc")}}});
  EXPECT_THROW((void)_check_input_coverage(text, {"x"}), WrongType);
}

// ---------------------------------------------------------------------------
// Model fit

// Cubic term matrix of two inputs with an explicit intercept column, written
// out independently of the library's term expansion.
Eigen::MatrixXd cubic_design(const Eigen::MatrixXd& X) {
  // Ten columns: the intercept, the 2 linear terms, the 3 quadratic terms and the 4 cubic terms.
  Eigen::MatrixXd D(X.rows(), 10);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const double a = X(i, 0), b = X(i, 1);
    D.row(i) << 1, a, b, a * a, a * b, b * b, a * a * a, a * a * b, a * b * b, b * b * b;
  }
  return D;
}

// The reference splits the 60 rows into 10 folds with seed 42, fits the cubic terms on the 54
// training rows, scores R² on the 6 held-out rows against their own mean, and averages the ten
// scores. The 5.01e-5 tolerance allows for a value rounded to four places.
TEST(ModelFit, MatchesAnIndependentTenFoldComputation) {
  const auto df = noisy_linear(60, 2.0);
  const Eigen::MatrixXd X = df.to_matrix({"a", "b"});
  const Eigen::VectorXd y = df.to_matrix({"y"}).col(0);
  const auto folds = kfold_split(60, 10, 42);
  double sum = 0.0;
  for (std::size_t f = 0; f < folds.size(); ++f) {
    const auto train = training_positions(folds, f);
    Eigen::MatrixXd Xt(static_cast<Eigen::Index>(train.size()), 2);
    Eigen::VectorXd yt(static_cast<Eigen::Index>(train.size()));
    for (std::size_t i = 0; i < train.size(); ++i) {
      Xt.row(static_cast<Eigen::Index>(i)) = X.row(static_cast<Eigen::Index>(train[i]));
      yt(static_cast<Eigen::Index>(i)) = y(static_cast<Eigen::Index>(train[i]));
    }
    // Householder QR gives the least-squares coefficients for the 54 by 10 system.
    const Eigen::VectorXd coef = cubic_design(Xt).householderQr().solve(yt);
    double ss_res = 0.0, ss_tot = 0.0, mean = 0.0;
    for (auto r : folds[f]) mean += y(static_cast<Eigen::Index>(r)) / static_cast<double>(folds[f].size());
    for (auto r : folds[f]) {
      const Eigen::MatrixXd xr = X.row(static_cast<Eigen::Index>(r));
      const double pred = (cubic_design(xr) * coef)(0);
      ss_res += std::pow(y(static_cast<Eigen::Index>(r)) - pred, 2);
      ss_tot += std::pow(y(static_cast<Eigen::Index>(r)) - mean, 2);
    }
    sum += 1.0 - ss_res / ss_tot;
  }
  const double expected = sum / 10.0;
  const auto rec = _check_model_fit(df, {"a", "b"}, "y");
  EXPECT_EQ(rec.model_type, "Polynomial (deg=3)");
  EXPECT_EQ(rec.cv_folds, 10);
  EXPECT_NEAR(rec.mean_r2_score, expected, 5.01e-5);
  // Keeps the comparison meaningful by requiring a real fit rather than a score near zero.
  EXPECT_GT(expected, 0.5);
  EXPECT_TRUE(rec.stable_fit);
}

// 50 rows or fewer give 5 folds and 51 give 10, as the two counts show.
TEST(ModelFit, FiftyRowsGiveFiveFoldsAndFiftyOneGiveTen) {
  EXPECT_EQ(_check_model_fit(noisy_linear(50), {"a", "b"}, "y").cv_folds, 5);
  EXPECT_EQ(_check_model_fit(noisy_linear(51), {"a", "b"}, "y").cv_folds, 10);
}

// A constant outcome of 4.0 is reproduced by the fit, and the mean score is exactly 1.0; a
// threshold of 1.0 fails because the check is strict, while 0.999 passes.
TEST(ModelFit, ConstantOutcomePredictedExactlyScoresOneAndEqualityFails) {
  auto df = noisy_linear(20);
  df.set_column("y", Cell(4.0));
  const auto at_one = _check_model_fit(df, {"a", "b"}, "y", 1.0);
  EXPECT_DOUBLE_EQ(at_one.mean_r2_score, 1.0);
  EXPECT_FALSE(at_one.stable_fit);  // strict: equal to the threshold fails
  EXPECT_TRUE(_check_model_fit(df, {"a", "b"}, "y", 0.999).stable_fit);
}

// The outcome has no relation to a or b, so the cross-validated R² stays below the default 0.5.
TEST(ModelFit, PureNoiseFails) {
  auto df = noisy_linear(40);
  std::vector<double> y;
  for (int i = 0; i < 40; ++i) y.push_back(scramble(i, 9.7));
  df.set_column("y", y);
  EXPECT_FALSE(_check_model_fit(df, {"a", "b"}, "y").stable_fit);
}

// Ten rows give 5 folds, so 8 training rows face 35 terms; the result must still be a number, not
// NaN.
TEST(ModelFit, MoreTermsThanTrainingRowsStillFits) {
  // 4 inputs: 35 cubic terms, 8 training rows per fold.
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (const char* name : {"p", "q", "r", "s", "y"}) {
    std::vector<double> v;
    // The first letter of each name seeds its column, so the five columns differ.
    for (int i = 0; i < 10; ++i) v.push_back(scramble(i, static_cast<double>(name[0])));
    cols.emplace_back(name, v);
  }
  const auto rec = _check_model_fit(DataTable::from_numeric_columns(cols), {"p", "q", "r", "s"}, "y");
  EXPECT_EQ(rec.cv_folds, 5);
  EXPECT_FALSE(std::isnan(rec.mean_r2_score));
}

// ---------------------------------------------------------------------------
// Bootstrap convergence

// Independent percentile (linear interpolation between order statistics).
double pct(std::vector<double> v, double p) {
  // h = (n - 1) p / 100; with n = 40 and p = 10, h = 3.9 gives v[3] + 0.9 (v[4] - v[3]).
  std::sort(v.begin(), v.end());
  const double h = (static_cast<double>(v.size()) - 1) * p / 100.0;
  const auto i = static_cast<std::size_t>(std::floor(h));
  // At the top order statistic there is no next value, so the last value is used.
  const double next = i + 1 < v.size() ? v[i + 1] : v[i];
  return v[i] + (h - static_cast<double>(i)) * (next - v[i]);
}

Eigen::RowVectorXd quadratic_row(double a, double b) {
  Eigen::RowVectorXd r(6);
  r << 1, a, b, a * a, a * b, b * b;
  return r;
}

// Predictions at the three probe points (rows) of B resamples drawn with
// seed 42 and fitted by an independent QR solve (columns).
Eigen::MatrixXd independent_predictions(const DataTable& df, int B) {
  const auto a = df.numbers("a"), b = df.numbers("b"), y = df.numbers("y");
  const int n = static_cast<int>(df.n_rows());
  Eigen::MatrixXd probes(3, 2);
  for (int k = 0; k < 3; ++k) {
    const double p = std::array<double, 3>{10, 50, 90}[static_cast<std::size_t>(k)];
    probes(k, 0) = pct(a, p);
    probes(k, 1) = pct(b, p);
  }
  // Matching the diagnostics requires the same seed and the same order of draws: n indices for
  // each resample, one resample after another.
  Rng rng(42);
  Eigen::MatrixXd pred(3, B);
  for (int r = 0; r < B; ++r) {
    Eigen::MatrixXd D(n, 6);
    Eigen::VectorXd yb(n);
    for (int i = 0; i < n; ++i) {
      const auto s = static_cast<std::size_t>(uniform_index(rng, n));
      D.row(i) = quadratic_row(a[s], b[s]);
      yb(i) = y[s];
    }
    // Column-pivoted QR still solves when repeated rows make a resample's design rank-deficient.
    const Eigen::VectorXd coef = D.colPivHouseholderQr().solve(yb);
    for (int k = 0; k < 3; ++k) pred(k, r) = quadratic_row(probes(k, 0), probes(k, 1)).dot(coef);
  }
  return pred;
}

// Average and largest relative width over the first k resamples.
std::pair<double, double> independent_widths(const Eigen::MatrixXd& pred, int k) {
  std::array<double, 3> w{};
  for (int i = 0; i < 3; ++i) {
    const Eigen::RowVectorXd row = pred.row(i).head(k);
    const double m = row.mean();
    const double s = std::sqrt((row.array() - m).square().sum() / k);
    w[static_cast<std::size_t>(i)] = s / (std::abs(m) + 1e-6);
  }
  // Returns the mean and the largest of the three probe widths.
  return {(w[0] + w[1] + w[2]) / 3.0, std::max({w[0], w[1], w[2]})};
}

TEST(BootstrapConvergence, MatchesAnIndependentResamplingWithSeed42) {
  const auto df = noisy_linear(40, 3.0);
  const int B = 30;
  const auto [avg, mx] = independent_widths(independent_predictions(df, B), B);

  // Only the resample count is set; the other options keep their defaults.
  const auto rec = _check_bootstrap_convergence(df, {"a", "b"}, "y", {.n_bootstraps = B});
  EXPECT_EQ(rec.bootstrap_iterations, B);
  EXPECT_NEAR(rec.avg_relative_width, avg, 5.01e-5);
  EXPECT_NEAR(rec.max_relative_width, mx, 5.01e-5);
  EXPECT_GT(mx, 1e-3);  // the comparison is not between two zeros
  // 0.15 is the default average threshold, as the report's "< 0.15" shows.
  EXPECT_EQ(rec.avg_converged, avg < 0.15);
  EXPECT_EQ(rec.converged, rec.avg_converged && rec.max_converged);
}

TEST(BootstrapConvergence, TraceFollowsTheResamplesAndEndsAtTheUnroundedMetrics) {
  const auto df = noisy_linear(40, 3.0);
  const int B = 30;
  const Eigen::MatrixXd pred = independent_predictions(df, B);
  // Entry k - 1 of each trace must equal the widths computed from the first k resamples; one
  // resample has no spread, so the first entries are 0.
  const BootstrapTrace trace = bootstrap_convergence_trace(df, {"a", "b"}, "y", B);
  ASSERT_EQ(trace.running_avg.size(), static_cast<std::size_t>(B));
  ASSERT_EQ(trace.running_max.size(), static_cast<std::size_t>(B));
  EXPECT_EQ(trace.running_avg[0], 0.0);
  EXPECT_EQ(trace.running_max[0], 0.0);
  for (int k = 1; k <= B; ++k) {
    const auto [avg, mx] = independent_widths(pred, k);
    EXPECT_NEAR(trace.running_avg[static_cast<std::size_t>(k - 1)], avg, 1e-9 * std::max(1.0, avg)) << k;
    EXPECT_NEAR(trace.running_max[static_cast<std::size_t>(k - 1)], mx, 1e-9 * std::max(1.0, mx)) << k;
  }
  // The verdicts are strict on the unrounded metrics: a threshold equal to
  // the trace's last value fails and the next number above it passes.
  const double avg = trace.running_avg.back(), mx = trace.running_max.back();
  // nextafter toward infinity gives the smallest double above each metric.
  const double up = std::numeric_limits<double>::infinity();
  const auto at = _check_bootstrap_convergence(df, {"a", "b"}, "y",
                                               {.n_bootstraps = B, .max_avg_cv = avg, .max_max_cv = mx});
  EXPECT_FALSE(at.avg_converged);
  EXPECT_FALSE(at.max_converged);
  const auto above = _check_bootstrap_convergence(
      df, {"a", "b"}, "y", {.n_bootstraps = B, .max_avg_cv = std::nextafter(avg, up), .max_max_cv = std::nextafter(mx, up)});
  EXPECT_TRUE(above.avg_converged);
  EXPECT_TRUE(above.max_converged);
  // The record reports widths rounded half-even to four places, while the verdicts above used the
  // unrounded values.
  EXPECT_EQ(above.avg_relative_width, round_half_even(avg, 4));
  EXPECT_EQ(above.max_relative_width, round_half_even(mx, 4));
  // Zero resamples throws rather than returning empty traces.
  EXPECT_THROW((void)bootstrap_convergence_trace(df, {"a", "b"}, "y", 0), InvalidArgument);
}

TEST(BootstrapConvergence, ExactLinearOutcomeHasNoSpread) {
  // With no noise, y is exactly linear, so every resample's quadratic fit predicts the same values
  // and the width is 0; the default count is 100 resamples.
  const auto rec = _check_bootstrap_convergence(noisy_linear(30, 0.0), {"a", "b"}, "y");
  EXPECT_EQ(rec.bootstrap_iterations, 100);
  EXPECT_DOUBLE_EQ(rec.avg_relative_width, 0.0);
  EXPECT_DOUBLE_EQ(rec.max_relative_width, 0.0);
  EXPECT_TRUE(rec.converged);
}

TEST(BootstrapConvergence, OutcomeWithMeanNearZeroFails) {
  auto df = noisy_linear(40);
  std::vector<double> y;
  // An outcome that alternates ±1 has a mean near 0, so each width's denominator is small and the
  // average width exceeds 1.
  for (int i = 0; i < 40; ++i) y.push_back(i % 2 == 0 ? 1.0 : -1.0);
  df.set_column("y", y);
  const auto rec = _check_bootstrap_convergence(df, {"a", "b"}, "y");
  EXPECT_GT(rec.avg_relative_width, 1.0);
  EXPECT_FALSE(rec.avg_converged);
  EXPECT_FALSE(rec.max_converged);
  EXPECT_FALSE(rec.converged);
}

// ---------------------------------------------------------------------------
// The report

TEST(SampleSufficiency, ReportHasTheSixColumnsAndRowsInOrder) {
  // The inputs are given as b then a, so the coverage rows follow that order. Five rows follow:
  // one per input, one for the fit, and two for bootstrap. Threshold texts show two decimals after
  // < or >.
  const auto report = sample_sufficiency(noisy_linear(60), {"b", "a"}, "y");
  EXPECT_EQ(report.columns(), (std::vector<std::string>{"Test", "Variable", "Metric", "Value", "Threshold", "Pass"}));
  EXPECT_THAT(report.labels(), ElementsAre(0, 1, 2, 3, 4));
  std::vector<std::string> tests, vars, metrics, thresholds;
  for (std::size_t r = 0; r < report.n_rows(); ++r) {
    tests.push_back(report.at(r, "Test").as_text());
    vars.push_back(report.at(r, "Variable").as_text());
    metrics.push_back(report.at(r, "Metric").as_text());
    thresholds.push_back(report.at(r, "Threshold").as_text());
    EXPECT_TRUE(report.at(r, "Pass").is_bool());
    EXPECT_TRUE(report.at(r, "Value").is_number());
  }
  EXPECT_THAT(tests, ElementsAre("Input Coverage", "Input Coverage", "Model Fit (CV)", "Bootstrap Convergence",
                                 "Bootstrap Convergence"));
  EXPECT_THAT(vars, ElementsAre("b", "a", "y", "y", "y"));
  EXPECT_THAT(metrics, ElementsAre("Max Gap Ratio", "Max Gap Ratio", "Mean R2 Score", "Avg CV (Rel Std Dev)",
                                   "Max CV (Rel Std Dev)"));
  EXPECT_THAT(thresholds, ElementsAre("< 0.20", "< 0.20", "> 0.50", "< 0.15", "< 0.30"));
  EXPECT_TRUE(report.all("Pass"));
}

TEST(SampleSufficiency, ThresholdTextsFollowTheThresholdsUsed) {
  // With one input the report has four rows, and each threshold text reflects the value passed in,
  // not the default.
  const auto report = sample_sufficiency(
      noisy_linear(30), {"a"}, "y",
      {.thresholds = {.max_gap_ratio = 0.1, .min_r2_score = 0.75, .max_avg_cv = 0.05, .max_max_cv = 0.2}});
  std::vector<std::string> thresholds;
  for (const auto& c : report.column("Threshold")) thresholds.push_back(c.as_text());
  EXPECT_THAT(thresholds, ElementsAre("< 0.10", "> 0.75", "< 0.05", "< 0.20"));
}

// The report must be equal between runs and with TBB limited to one thread; the limit lasts until
// one_thread goes out of scope.
TEST(SampleSufficiency, RepeatsRunToRunAndWithOneThread) {
  const auto df = noisy_linear(80, 4.0);
  const auto first = sample_sufficiency(df, {"a", "b"}, "y");
  EXPECT_EQ(sample_sufficiency(df, {"a", "b"}, "y"), first);
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(sample_sufficiency(df, {"a", "b"}, "y"), first);
}

TEST(SampleSufficiency, AnnouncesDroppedRowsAndRunsOnTheRest) {
  auto df = noisy_linear(20);
  // A text cell in a and a missing y drop two rows, which is announced in one console line; 18
  // rows remain, enough to run, and two inputs give five report rows.
  df.at(4, "a") = Cell("n/a");
  df.at(9, "y") = Cell::missing();
  console::ConsoleCapture capture;
  const auto report = sample_sufficiency(df, {"a", "b"}, "y");
  EXPECT_THAT(capture.lines(), ElementsAre("Note: 2 invalid rows were dropped automatically."));
  EXPECT_EQ(report.n_rows(), 5u);
}

TEST(SampleSufficiency, TooFewRowsWithAndWithoutValidation) {
  const auto df = noisy_linear(9);
  // With validation skipped, the diagnostics' own minimum of 10 rows raises one message; with
  // validation, the cleaning step raises a different one. Both are ValidationError.
  EXPECT_EQ(error_text([&] { (void)sample_sufficiency(df, {"a", "b"}, "y", {.skip_validation = true}); }),
            "Insufficient valid data (9 rows). Diagnostics require at least 10 valid data points.");
  EXPECT_EQ(error_text([&] { (void)sample_sufficiency(df, {"a", "b"}, "y"); }),
            "Too few valid rows remaining (9) after cleaning. Analysis requires at least 10 valid data points.");
  EXPECT_THROW((void)sample_sufficiency(df, {"a", "b"}, "y", {.skip_validation = true}), ValidationError);
}

TEST(SampleSufficiency, RefusesThresholdsThatAreNotNumbers) {
  // The message names the field and prints the NaN as "nan".
  EXPECT_EQ(error_text([] {
              (void)sample_sufficiency(noisy_linear(20), {"a"}, "y", {.thresholds = {.max_avg_cv = kNaN}});
            }),
            "SufficiencyThresholds.max_avg_cv must be a finite number, got nan");
}

TEST(SampleSufficiency, FailingTestsAreResultsNotErrors) {
  // An alternating ±1 outcome fails the fit and both bootstrap checks, and each failure is a row
  // with Pass false, not a thrown error; the constant input a has no gap and passes coverage with
  // 0.
  auto df = noisy_linear(30);
  std::vector<double> y;
  for (int i = 0; i < 30; ++i) y.push_back(i % 2 == 0 ? 1.0 : -1.0);
  df.set_column("y", y);
  df.set_column("a", Cell(2.0));  // constant input: ratio 0, passes
  const auto report = sample_sufficiency(df, {"a", "b"}, "y");
  EXPECT_EQ(report.at(0, "Pass"), Cell(true));
  EXPECT_DOUBLE_EQ(report.at(0, "Value").as_double(), 0.0);
  EXPECT_EQ(report.at(2, "Pass"), Cell(false));
  EXPECT_EQ(report.at(3, "Pass"), Cell(false));
  EXPECT_EQ(report.at(4, "Pass"), Cell(false));
}

}  // namespace
}  // namespace tessaron::diagnostics
