// `tessaron signal-response`, `tessaron hit-miss` and `tessaron demonstrate`
// end to end on the handbook data sets (UTF-8 byte-order mark, CRLF line
// ends) and on small files written here: summaries, JSON fields checked
// against independent computations, figures, and one-line errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cmath>

#include "tessaron/data/csv.hpp"
#include "tests/support/cli_harness.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using tessaron::testing::CliRun;
using ::testing::HasSubstr;

// Folder of the handbook data sets under the build's test data directory; the refusal cases write
// it as {H} and expand it before running.
const fs::path kHandbook = fs::path(TESSARON_TEST_DATA_DIR) / "handbook";

class CliTrials : public tessaron::testing::CliTest {
 protected:
  // Wraps a path in single quotes so that a file or folder name with blanks reaches the command
  // line as one argument.
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
  // Parses a JSON file that a command wrote into the fixture's folder dir_; a missing or malformed
  // file makes nlohmann::json::parse throw, which fails the test.
  nlohmann::json json(const std::string& name) const { return nlohmann::json::parse(slurp(dir_ / name)); }
};

TEST_F(CliTrials, SignalResponseOfTheHandbookExample) {
  const CliRun r = run("signal-response " + q(kHandbook / "ahat_vs_a_example1.csv") +
                       " --size size --signal 'Test B' --decision 200 --xlog --ylog --json " + q(dir_ / "r.json") +
                       " --save-plots " + q(dir_ / "ex1"));
  ASSERT_EQ(r.status, 0) << r.err;
  // With --xlog and --ylog the summary's model line shows the logarithm of the signal column.
  EXPECT_THAT(r.out, HasSubstr("\nSummary\n  Model          : ln(Test B) = "));
  EXPECT_THAT(r.out, HasSubstr("  Rows           : 92 (0 left-censored, 0 right-censored)\n"));
  EXPECT_TRUE(fs::exists(dir_ / "ex1_signal_response.png"));
  EXPECT_TRUE(fs::exists(dir_ / "ex1_pod.png"));
  // No --noise file is given, so no false-call figure may appear.
  EXPECT_FALSE(fs::exists(dir_ / "ex1_false_calls.png"));

  // The line against a least-squares solve of ln â on ln a.
  const DataTable t = read_csv(kHandbook / "ahat_vs_a_example1.csv");
  const auto a = t.numbers("size"), s = t.numbers("Test B");
  const auto n = static_cast<Eigen::Index>(a.size());
  // Design matrix of an intercept column and ln a, so the least-squares solve gives beta0 and
  // beta1 of ln â = beta0 + beta1 ln a. Every size and signal must be positive for the logarithms.
  Eigen::MatrixXd X(n, 2);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = 1.0;
    X(i, 1) = std::log(a[static_cast<std::size_t>(i)]);
    y(i) = std::log(s[static_cast<std::size_t>(i)]);
  }
  const Eigen::Vector2d beta = X.householderQr().solve(y);
  // The residual spread divides by n, not n − 2: for the 92 rows the sum of squares is divided by
  // 92, and the command's tau must match this to 1e-9.
  const double tau = std::sqrt((X * beta - y).squaredNorm() / static_cast<double>(n));
  const auto j = json("r.json");
  EXPECT_NEAR(j["beta0"].get<double>(), beta(0), 1e-9);
  EXPECT_NEAR(j["beta1"].get<double>(), beta(1), 1e-9);
  EXPECT_NEAR(j["tau"].get<double>(), tau, 1e-9);
  EXPECT_EQ(j["n_left"], 0);
  EXPECT_EQ(j["n_right"], 0);
  EXPECT_EQ(j["covariance"].size(), 3u);
  // The size where the fitted line meets the decision 200: solving ln 200 = beta0 + beta1 ln a
  // gives a = exp((ln 200 − beta0)/beta1). The tolerance is relative to that size.
  const double a50 = std::exp((std::log(200.0) - beta(0)) / beta(1));
  EXPECT_NEAR(j["a50"].get<double>(), a50, 1e-9 * a50);
  // The 95% bound on a90 must lie above a90 itself.
  EXPECT_GT(j["a90_95"].get<double>(), j["a90"].get<double>());
  // Each of the three curves is sampled at 100 sizes.
  for (const char* key : {"size", "pod", "pod_lower"}) EXPECT_EQ(j["curves"][key].size(), 100u) << key;
}

TEST_F(CliTrials, SignalResponseWithCensoringAndNoise) {
  // Eight noise levels summing to 755, so the expected mean is 755/8 = 94.375.
  const fs::path noise = write("noise.csv", "site,level\n1,60\n2,80\n3,95\n4,110\n5,120\n6,70\n7,90\n8,130\n");
  const CliRun r = run("signal-response " + q(kHandbook / "ahat_vs_a_example1.csv") +
                       " --size size --signal 'Test B' --decision 200 --left 100 --right 1300 --noise " + q(noise) +
                       " --noise-col level --json " + q(dir_ / "r.json") + " --save-plots " + q(dir_ / "c"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Signals at or below 100 and at or above 1300, counted in the file.
  const DataTable t = read_csv(kHandbook / "ahat_vs_a_example1.csv");
  int left = 0, right = 0;
  for (double v : t.numbers("Test B")) {
    // A bool adds as 0 or 1. Both comparisons include their limit, and the summary's censored
    // counts must agree with that rule.
    left += v <= 100.0;
    right += v >= 1300.0;
  }
  // Without censored rows in the file, the expected summary line would also match an uncensored
  // run, so the check would prove nothing.
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  EXPECT_THAT(r.out,
              HasSubstr(fmt::format("  Rows           : 92 ({} left-censored, {} right-censored)\n", left, right)));
  EXPECT_THAT(r.out, HasSubstr("  False calls    : "));
  EXPECT_THAT(r.out, HasSubstr("\nFalse-call trade-off\n"
                               "      decision      P(false)     95% upper           a90        a90/95\n"));
  EXPECT_THAT(r.out, HasSubstr("\n           200  "));  // the chosen threshold is one of the rows
  const auto j = json("r.json");
  EXPECT_EQ(j["n_left"], left);
  EXPECT_EQ(j["n_right"], right);
  // With censored rows the JSON holds null for tau_unbiased.
  EXPECT_TRUE(j["tau_unbiased"].is_null());
  EXPECT_EQ(j["noise"]["n"], 8);
  EXPECT_NEAR(j["noise"]["mean"].get<double>(), 94.375, 1e-12);
  EXPECT_GE(j["noise"]["tradeoff"].size(), 12u);
  EXPECT_TRUE(fs::exists(dir_ / "c_false_calls.png"));
}

TEST_F(CliTrials, HitMissOfTheHandbookExamples) {
  const CliRun r =
      run("hit-miss " + q(kHandbook / "hit_miss_example3.csv") + " --size length.inch --hit hit.miss --xlog --json " +
          q(dir_ / "r.json") + " --save-plots " + q(dir_ / "hm"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Rows           : 134 ("));
  EXPECT_THAT(r.out, HasSubstr("  a90/95 (LR)    : "));
  const auto j = json("r.json");
  // LR is the default bound, so a90_95 equals the LR value and bound reads "lr".
  EXPECT_EQ(j["a90_95"], j["a90_95_lr"]);
  EXPECT_EQ(j["bound"], "lr");
  EXPECT_EQ(j["link"], "logit");
  // With the logit link on ln a, the PoD is 0.5 where beta0 + beta1 ln a = 0, so a50 =
  // exp(−beta0/beta1).
  EXPECT_NEAR(j["a50"].get<double>(), std::exp(-j["beta0"].get<double>() / j["beta1"].get<double>()), 1e-12);
  EXPECT_TRUE(fs::exists(dir_ / "hm_hit_miss.png"));
  EXPECT_TRUE(fs::exists(dir_ / "hm_pod.png"));

  // The second file is fitted on the plain size with the cloglog link and the Wald bound, which
  // then supplies a90_95.
  const CliRun w = run("hit-miss " + q(kHandbook / "hit_miss_example4.csv") +
                       " --size inches --hit hit.miss --link cloglog --bound wald --json " + q(dir_ / "w.json"));
  ASSERT_EQ(w.status, 0) << w.err;
  const auto k = json("w.json");
  EXPECT_EQ(k["a90_95"], k["a90_95_wald"]);
  EXPECT_EQ(k["n"], 100);
  EXPECT_EQ(k["covariance"].size(), 2u);
}

TEST_F(CliTrials, RowsWithoutAValueAreLeftOutAndCounted) {
  // Nine rows: the one without a size and the one without a hit are dropped, leaving seven. Of
  // these, 0.2, 0.4, 0.6 and 0.15 are hits and 0.1, 0.3 and 0.45 are misses.
  const fs::path data = write("d.csv", "a,hit\n0.1,0\n0.2,1\n0.3,0\n,1\n0.4,1\n0.5,\n0.6,1\n0.15,1\n0.45,0\n");
  const CliRun r = run("hit-miss " + q(data) + " --size a --hit hit --bound wald");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Rows           : 7 (4 hits, 3 misses, 2 skipped for missing values)\n"));
}

TEST_F(CliTrials, Demonstrate) {
  // With all 29 trials detected, the one-sided 95% Clopper-Pearson lower bound is 0.05^(1/29) ≈
  // 0.9019. 29 is the least n with 0.9^n ≤ 0.05, since 0.9^28 ≈ 0.052 and 0.9^29 ≈ 0.047.
  const CliRun r = run("demonstrate --hits 29 --trials 29 --json " + q(dir_ / "d.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nDemonstration\n"
            "  Detections     : 29 of 29\n"
            "  PoD lower bound: 0.9019 (one-sided 0.95, Clopper-Pearson)\n"
            "  Zero-miss trials to demonstrate PoD 0.9: 29\n");
  EXPECT_EQ(json("d.json")["zero_miss_trials"], 29);
}

// One refused command line. name becomes the case's name in the test list. args follows the
// program name, and error is the exact stderr text; both have {H} expanded.
struct BadRun {
  const char* name;
  std::string args;  // after the command name; {H} is the handbook folder
  std::string error;
};

class CliTrialsRefuses : public CliTrials, public ::testing::WithParamInterface<BadRun> {};

TEST_P(CliTrialsRefuses, WithOneLine) {
  // Replaces each {H} with the handbook folder, searching again from the start after every
  // replacement.
  auto expand = [](std::string text) {
    for (auto at = text.find("{H}"); at != std::string::npos; at = text.find("{H}")) {
      text.replace(at, 3, kHandbook.string());
    }
    return text;
  };
  const CliRun r = run(expand(GetParam().args));
  // A refusal means status 2, one exact error line on stderr and nothing on stdout.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, expand(GetParam().error));
  EXPECT_EQ(r.out, "");
}

// The lambda names each instance by its BadRun name. gtest needs these names to be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliTrialsRefuses,
    ::testing::Values(
        BadRun{"UnknownColumn", "hit-miss '{H}/hit_miss_example4.csv' --size length --hit hit.miss",
               "error: Column 'length' not found in {H}/hit_miss_example4.csv.\n"},
        BadRun{"NotZeroOrOne", "hit-miss '{H}/hit_miss_example3.csv' --size length.inch --hit depth.inch",
               "error: Hit/miss values must be 0 or 1: row 1 has 0.043.\n"},
        BadRun{"DecisionBelowFloor",
               "signal-response '{H}/ahat_vs_a_example1.csv' --size size --signal 'Test B' --decision 50 --left 100",
               "error: The decision threshold (50.0) lies below the recording floor (100.0).\n"},
        BadRun{"UnknownLink", "hit-miss '{H}/hit_miss_example4.csv' --size inches --hit hit.miss --link cauchit",
               "error: --link: cauchit not in {logit,probit,cloglog,loglog} (see --help)\n"},
        BadRun{"TooManyHits", "demonstrate --hits 30 --trials 29",
               "error: The number of hits must lie between 0 and the 29 trials, got 30.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaron
