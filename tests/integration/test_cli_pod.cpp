// `tessaron pod` end to end: the console protocol and summary, the JSON
// record, the curve CSV, saved figures, and one-line errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessaron/data/csv.hpp"
#include "tests/support/cli_harness.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tessaron::testing::CliRun;
using tessaron::testing::kExampleData;

// Runs `tessaron pod` end to end through the shared CLI fixture and checks what it produces: the
// console protocol, the JSON record, the curve CSV, the saved PNG figures, and the calibrated and
// leave-one-out bounds with their coverage checks. Each test builds one command line, hands it to
// run(), and reads the resulting files back with nlohmann::json or read_csv. A parameterised suite
// then feeds bad argument sets through one shared prefix and expects status 2 with exactly one
// line on standard error.
class CliPod : public tessaron::testing::CliTest {};

TEST_F(CliPod, WritesTheRecordTheCurveAndTheFigures) {
  // Both paths live in the fixture's dir_, so each test reads back only the files its own run
  // wrote.
  const auto json_path = dir_ / "r.json", curve_path = dir_ / "c.csv";
  const auto prefix = dir_ / "run1";
  // Length is the PoI, Angle the nuisance, and Roughness is pinned at 5 by --slice; 30 bootstrap
  // iterations on 2 jobs must be echoed in step 4 of the protocol.
  const CliRun r = run("pod '" + kExampleData.string() +
                       "' --outcome Signal --poi Length --nuisance Angle --slice Roughness=5 --threshold 18 --nboot 30 "
                       "--jobs 2 --json '" + json_path.string() + "' --curve-csv '" + curve_path.string() +
                       "' --save-plots '" + prefix.string() + "'");
  // Streaming both streams on failure shows the CLI's own error message in the test log.
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("--- Starting Reliability Analysis (PoIs: ['Length'] - Nuisance: ['Angle']) ---\n"
                               "-> Slicing surface at: {'Roughness': 5.0}\n"
                               "1. Training all surrogate models (Cache Miss)...\n"));
  EXPECT_THAT(r.out, HasSubstr("4. Running Bootstrap (30 iterations on 2 cores)...\n"));
  EXPECT_THAT(r.out, HasSubstr("--- Analysis Complete ---\n"));
  // The regex checks only that a number follows the label, because the bound's value depends on
  // the bootstrap.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("a90/95 +: [0-9.]+"));
  EXPECT_THAT(r.out, HasSubstr("Plots saved to " + prefix.string() + "_*.png"));
  // Progress goes to standard error, while the protocol and the summary go to standard output.
  EXPECT_THAT(r.err, HasSubstr("Bootstrap progress: 30/30"));

  const auto j = nlohmann::json::parse(slurp(json_path));
  // A missing key is reported by name through the streamed field, so one absent field does not
  // hide the others.
  for (const char* field : {"poi_cols", "nuisance_cols", "slice_values", "threshold", "n_boot", "a90_95", "a50", "a90", "X", "y",
                            "X_eval", "poi_grids", "mean_model", "equation", "bandwidth", "residuals", "dist_info",
                            "sobol_indices", "curves", "cv_scores_", "cv_winner_"}) {
    EXPECT_TRUE(j.contains(field)) << field;
  }
  EXPECT_EQ(j["poi_cols"], nlohmann::json({"Length"}));
  EXPECT_EQ(j["slice_values"]["Roughness"], 5.0);
  EXPECT_EQ(j["threshold"], 18.0);
  // X keeps all 200 rows and all three inputs (Length, Angle, Roughness), even though only Length
  // is a PoI.
  EXPECT_EQ(j["X"].size(), 200u);
  EXPECT_EQ(j["X"][0].size(), 3u);
  // With one PoI the evaluation grid and every curve column have 100 points each.
  EXPECT_EQ(j["X_eval"].size(), 100u);
  EXPECT_EQ(j["curves"]["ci_lower"].size(), 100u);
  EXPECT_EQ(j["cv_scores_"].size(), 11u);
  EXPECT_TRUE(j["cv_winner_"].contains("family"));

  const DataTable curve = read_csv(curve_path);
  // Column order is fixed: the PoI first, then the PoD, the mean response and the two confidence
  // bounds.
  EXPECT_EQ(curve.columns(), (std::vector<std::string>{"Length", "pod", "mean_response", "ci_lower", "ci_upper"}));
  EXPECT_EQ(curve.n_rows(), 100u);

  // --save-plots writes one PNG per suffix, each named by appending the suffix to the prefix.
  for (const char* suffix : {"_model_selection.png", "_signal.png", "_pod.png"}) {
    const fs::path png = prefix.string() + suffix;
    ASSERT_TRUE(fs::exists(png)) << png;
    // A PNG file begins with one signature byte followed by the letters "PNG", so bytes 1 to 3
    // identify the format.
    EXPECT_EQ(slurp(png).substr(1, 3), "PNG");
  }
}

// No --threshold is given, so the threshold falls back to the median of Signal; --nboot 0 leaves
// no bootstrap, so values that depend on it are written as null.
TEST_F(CliPod, DefaultThresholdIsTheCleanOutcomeMedianAndNaNIsNullWithoutBootstrap) {
  const auto json_path = dir_ / "r.json";
  const CliRun r = run("pod '" + kExampleData.string() + "' --outcome Signal --poi Length --poi Angle --nboot 0 "
                       "--model polynomial --degree 2 --json '" + json_path.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(slurp(json_path));
  // describe() gives an independent summary of the same column, which the threshold must match
  // exactly.
  const auto ys = read_csv(kExampleData).describe("Signal");
  EXPECT_DOUBLE_EQ(j["threshold"].get<double>(), ys.median);
  EXPECT_TRUE(j["a90_95"].is_null());
  EXPECT_TRUE(j["curves"]["ci_lower"].is_null());
  // Two PoIs give 900 evaluation points, against 100 for a single PoI.
  EXPECT_EQ(j["X_eval"].size(), 900u);
  EXPECT_EQ(j["mean_model"]["model_params_"], 2);
  EXPECT_THAT(r.out, HasSubstr("-> Selected Model: Polynomial (Degree 2)"));
}

// The same seed must give identical bounds whether one or two workers run the bootstrap, so the
// results must not depend on how iterations are split among threads.
TEST_F(CliPod, ASeedRepeatsTheBoundsOnAnyWorkerCount) {
  // Each call runs one analysis that differs only in its extra flags, and returns the parsed JSON
  // record.
  auto bounds = [&](const std::string& name, const std::string& extra) {
    const auto path = dir_ / name;
    const CliRun r = run("pod '" + kExampleData.string() + "' --outcome Signal --poi Length --nuisance Angle "
                         "--threshold 18 --model polynomial --degree 2 --nboot 12 " + extra + " --json '" +
                         path.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(slurp(path));
  };
  const auto serial = bounds("a.json", "--seed 5 --jobs 1");
  const auto parallel = bounds("b.json", "--seed 5 --jobs 2");
  const auto other = bounds("c.json", "--seed 6 --jobs 2");
  EXPECT_EQ(serial["curves"]["ci_lower"], parallel["curves"]["ci_lower"]);
  EXPECT_EQ(serial["a90_95"], parallel["a90_95"]);
  // A different seed must change the lower band; otherwise the seed would have no effect at all.
  EXPECT_NE(serial["curves"]["ci_lower"], other["curves"]["ci_lower"]);
  // The a50 and a90 of the PoD curve do not depend on the bootstrap.
  EXPECT_EQ(serial["a90"], other["a90"]);
  // The PoD rises with Length, so it reaches 50% before it reaches 90%.
  EXPECT_LT(serial["a50"].get<double>(), serial["a90"].get<double>());
}

// Reads the top-level calibrated factor as a double; it is called twice below, once for the range
// check and once for the list lookup.
double factor_of(const nlohmann::json& j) { return j["calibrated_factor"].get<double>(); }

// The calibrated bound runs 4 synthetic studies of 12 iterations each to choose a widening factor,
// and --check-coverage 3 runs 3 more studies to count how often the bound holds.
TEST_F(CliPod, ChecksTheCoverageOfItsBoundAndReportsACalibratedOne) {
  const auto json_path = dir_ / "r.json";
  const CliRun r = run("pod '" + kExampleData.string() +
                       "' --outcome Signal --poi Length --nuisance Angle --threshold 18 --nboot 12 --jobs 2 "
                       "--bound calibrated --calibration-studies 4 --check-coverage 3 --seed 11 --json '" +
                       json_path.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("5. Calibrating the a90/95 bound (4 synthetic studies of 12 iterations)...\n"));
  // The character class admits "nan", because a calibrated bound may come out as NaN in so few
  // studies.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("a90/95 calib\\. +: [0-9.na]+ \\(lower band widened x[0-9.]+"));
  EXPECT_THAT(r.out, HasSubstr("\nCoverage check (3 synthetic studies from the fitted analysis, 12 bootstrap iterations each)\n"));
  // With 3 studies the count can only be 0 to 3.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("a90/95 at or above it : [0-3] of 3 studies = "));
  EXPECT_THAT(r.err, HasSubstr("Coverage check progress: 3/3"));
  EXPECT_THAT(r.err, HasSubstr("Calibration progress: 4/4"));

  const auto j = nlohmann::json::parse(slurp(json_path));
  ASSERT_TRUE(j["calibration"].is_object());
  EXPECT_EQ(j["calibration"]["n_studies"], 4);
  // Eight candidate widening levels are recorded, each with its own factor.
  EXPECT_EQ(j["calibration"]["levels"].size(), 8u);
  // A factor of at least 1 means the lower band is only ever widened, never narrowed.
  EXPECT_GE(factor_of(j), 1.0);
  const double factor = factor_of(j);
  bool listed = false;
  // The reported factor must be exactly one of the listed candidates, so a plain floating-point
  // equality is used.
  for (const auto& level : j["calibration"]["levels"]) listed = listed || level["factor"].get<double>() == factor;
  EXPECT_TRUE(listed) << factor;
  const auto& check = j["coverage_check"];
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check["n_studies"], 3);
  EXPECT_EQ(check["n_boot"], 12);
  EXPECT_EQ(check["a90_95"].size(), 3u);
  const int covered = check["n_covered"].get<int>();
  // Coverage is the covered fraction, for example 2 of 3 gives 0.6667, and the reported interval
  // must contain it.
  EXPECT_DOUBLE_EQ(check["coverage"].get<double>(), covered / 3.0);
  EXPECT_LE(check["interval"][0].get<double>(), covered / 3.0);
  EXPECT_GE(check["interval"][1].get<double>(), covered / 3.0);
}

// With the leave-one-out bound no calibration runs, and the bound's wording must appear both in
// the summary and in the coverage check.
TEST_F(CliPod, LeaveOneOutBoundIsNamedInTheSummaryAndTheJson) {
  const auto json_path = dir_ / "loo.json";
  const CliRun r = run("pod '" + kExampleData.string() +
                       "' --outcome Signal --poi Length --nuisance Angle --threshold 18 --nboot 12 --jobs 2 "
                       "--bound leave-one-out --check-coverage 2 --json '" + json_path.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The same phrase appears twice, once closing a parenthesis and once after a comma, so both
  // placements are checked separately.
  EXPECT_THAT(r.out, HasSubstr(" (residuals scaled without their own weight)\n"));
  EXPECT_THAT(r.out, HasSubstr(", residuals scaled without their own weight\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("median a90 est\\. - a90 : -?[0-9.]+"));
  const auto j = nlohmann::json::parse(slurp(json_path));
  EXPECT_EQ(j["bound"], "leave-one-out");
  // Only the calibrated bound writes a calibration object; for any other bound the key holds null.
  EXPECT_TRUE(j["calibration"].is_null());
  // The coverage check records one a90 per study, so 2 studies give 2 entries.
  EXPECT_EQ(j["coverage_check"]["a90"].size(), 2u);
}

// Describes one bad invocation: the test-name suffix, the arguments appended to the common prefix,
// and a substring of the expected error.
struct BadPod {
  const char* name;
  std::string args;
  const char* message;
};

class CliPodErrors : public CliPod, public ::testing::WithParamInterface<BadPod> {};

// The prefix has no --poi, so the NoPoi case reaches the missing-PoI error, and --nboot 0 keeps
// the cases that get past parsing free of any bootstrap.
TEST_P(CliPodErrors, ExitTwoWithOneLine) {
  const CliRun r = run("pod '" + kExampleData.string() + "' --outcome Signal --nboot 0 " + GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  // Exactly one newline means the error is a single line, with no trace or usage text after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The lambda names each instance after BadPod::name, so a failure reads as
// Cases/CliPodErrors.ExitTwoWithOneLine/UnknownPoi.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPodErrors,
    ::testing::Values(BadPod{"UnknownPoi", "--poi Depth", "Variable 'Depth' is not in the initialized input_cols."},
                      BadPod{"ThreePois", "--poi Length --poi Angle --poi Roughness", "only supports plotting 1 or 2"},
                      BadPod{"BadSlice", "--poi Length --slice Angle", "--slice expects NAME=VALUE"},
                      BadPod{"BadModel", "--poi Length --model spline", "--model"},
                      BadPod{"NoPoi", "", "--poi is required"},
                      BadPod{"UnknownBound", "--poi Length --bound exact", "--bound"},
                      BadPod{"NoCoverageStudies", "--poi Length --check-coverage 0",
                             "--check-coverage needs at least 1 study, got 0"},
                      BadPod{"CoverageOfTwoPois", "--poi Length --poi Angle --check-coverage 2",
                             "The coverage check needs an analysis of one Parameter of Interest."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaron
