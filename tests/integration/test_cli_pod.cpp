// `tessaron pod` end to end: the console protocol and summary, the JSON
// record, the curve CSV, saved figures, and one-line errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessaron/csv.hpp"
#include "tests/support/cli_harness.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tessaron::testing::CliRun;
using tessaron::testing::kExampleData;

class CliPod : public tessaron::testing::CliTest {};

TEST_F(CliPod, WritesTheRecordTheCurveAndTheFigures) {
  const auto json_path = dir_ / "r.json", curve_path = dir_ / "c.csv";
  const auto prefix = dir_ / "run1";
  const CliRun r = run("pod '" + kExampleData.string() +
                       "' --outcome Signal --poi Length --nuisance Angle --slice Roughness=5 --threshold 18 --nboot 30 "
                       "--jobs 2 --json '" + json_path.string() + "' --curve-csv '" + curve_path.string() +
                       "' --save-plots '" + prefix.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("--- Starting Reliability Analysis (PoIs: ['Length'] - Nuisance: ['Angle']) ---\n"
                               "-> Slicing surface at: {'Roughness': 5.0}\n"
                               "1. Training all surrogate models (Cache Miss)...\n"));
  EXPECT_THAT(r.out, HasSubstr("4. Running Bootstrap (30 iterations on 2 cores)...\n"));
  EXPECT_THAT(r.out, HasSubstr("--- Analysis Complete ---\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("a90/95 +: [0-9.]+"));
  EXPECT_THAT(r.out, HasSubstr("Plots saved to " + prefix.string() + "_*.png"));
  EXPECT_THAT(r.err, HasSubstr("Bootstrap progress: 30/30"));

  const auto j = nlohmann::json::parse(slurp(json_path));
  for (const char* field : {"poi_cols", "nuisance_cols", "slice_values", "threshold", "n_boot", "a90_95", "X", "y",
                            "X_eval", "poi_grids", "mean_model", "equation", "bandwidth", "residuals", "dist_info",
                            "sobol_indices", "curves", "cv_scores_", "cv_winner_"}) {
    EXPECT_TRUE(j.contains(field)) << field;
  }
  EXPECT_EQ(j["poi_cols"], nlohmann::json({"Length"}));
  EXPECT_EQ(j["slice_values"]["Roughness"], 5.0);
  EXPECT_EQ(j["threshold"], 18.0);
  EXPECT_EQ(j["X"].size(), 200u);
  EXPECT_EQ(j["X"][0].size(), 3u);
  EXPECT_EQ(j["X_eval"].size(), 100u);
  EXPECT_EQ(j["curves"]["ci_lower"].size(), 100u);
  EXPECT_EQ(j["cv_scores_"].size(), 11u);
  EXPECT_TRUE(j["cv_winner_"].contains("family"));

  const DataTable curve = read_csv(curve_path);
  EXPECT_EQ(curve.columns(), (std::vector<std::string>{"Length", "pod", "mean_response", "ci_lower", "ci_upper"}));
  EXPECT_EQ(curve.n_rows(), 100u);

  for (const char* suffix : {"_model_selection.png", "_signal.png", "_pod.png"}) {
    const fs::path png = prefix.string() + suffix;
    ASSERT_TRUE(fs::exists(png)) << png;
    EXPECT_EQ(slurp(png).substr(1, 3), "PNG");
  }
}

TEST_F(CliPod, DefaultThresholdIsTheCleanOutcomeMedianAndNaNIsNullWithoutBootstrap) {
  const auto json_path = dir_ / "r.json";
  const CliRun r = run("pod '" + kExampleData.string() + "' --outcome Signal --poi Length --poi Angle --nboot 0 "
                       "--model polynomial --degree 2 --json '" + json_path.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(slurp(json_path));
  const auto ys = read_csv(kExampleData).describe("Signal");
  EXPECT_DOUBLE_EQ(j["threshold"].get<double>(), ys.median);
  EXPECT_TRUE(j["a90_95"].is_null());
  EXPECT_TRUE(j["curves"]["ci_lower"].is_null());
  EXPECT_EQ(j["X_eval"].size(), 900u);
  EXPECT_EQ(j["mean_model"]["model_params_"], 2);
  EXPECT_THAT(r.out, HasSubstr("-> Selected Model: Polynomial (Degree 2)"));
}

struct BadPod {
  const char* name;
  std::string args;
  const char* message;
};

class CliPodErrors : public CliPod, public ::testing::WithParamInterface<BadPod> {};

TEST_P(CliPodErrors, ExitTwoWithOneLine) {
  const CliRun r = run("pod '" + kExampleData.string() + "' --outcome Signal --nboot 0 " + GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPodErrors,
    ::testing::Values(BadPod{"UnknownPoi", "--poi Depth", "Variable 'Depth' is not in the initialized input_cols."},
                      BadPod{"ThreePois", "--poi Length --poi Angle --poi Roughness", "only supports plotting 1 or 2"},
                      BadPod{"BadSlice", "--poi Length --slice Angle", "--slice expects NAME=VALUE"},
                      BadPod{"BadModel", "--poi Length --model spline", "--model"},
                      BadPod{"NoPoi", "", "--poi is required"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaron
