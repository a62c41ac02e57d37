// `tessaron pod --save`, `tessaron show` and `--project` in place of a CSV:
// a saved analysis reads back with the same numbers, and unusable files or
// folders are one error line with status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/cli_harness.hpp"

namespace tessaron::testing {
namespace {

using ::testing::HasSubstr;

// Checks the project-file round trip: `pod --save` writes a study file, `show` prints and exports
// it, and `pod --project` and `diagnose --project` accept that file in place of a CSV. The test
// compares the numbers against the JSON record of the first run, so a saved analysis must read
// back unchanged. A second test sends unusable files, missing folders and conflicting inputs
// through the same run() call and expects status 2 with one error line each.
class CliProject : public CliTest {};

TEST_F(CliProject, SavedAnalysisShowsAndReopensWithTheSameNumbers) {
  const std::string file = (dir_ / "study.tessaron").string();
  const std::string json = (dir_ / "run.json").string();
  // --jobs 1 and --seed 4 fix the bootstrap, and its JSON record is the reference for every later
  // comparison.
  const auto saved = run("pod '" + kExampleData.string() + "' --outcome Signal --poi Length --nuisance Angle --nboot 30 --seed 4 --jobs 1 --json '" +
                         json + "' --save '" + file + "'");
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_THAT(saved.out, HasSubstr("Saved the study to " + file));
  const auto original = nlohmann::json::parse(slurp(json));

  const auto shown = run("show '" + file + "'");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Outcome        : Signal"));
  EXPECT_THAT(shown.out, HasSubstr("Inputs         : Length, Angle, Roughness"));
  // The project stores the bootstrap size and the seed, and show prints both.
  EXPECT_THAT(shown.out, HasSubstr("30 bootstrap iterations (seed 4)"));
  EXPECT_THAT(shown.out, HasSubstr("a90/95"));

  const auto shown_json = run("show '" + file + "' --json");
  ASSERT_EQ(shown_json.status, 0) << shown_json.err;
  const auto j = nlohmann::json::parse(shown_json.out);
  EXPECT_EQ(j["file"]["n_rows"], 200);
  // The data hash is a SHA-256 digest written as 64 hexadecimal characters.
  EXPECT_EQ(j["file"]["data_sha256"].get<std::string>().size(), 64U);
  for (const char* field : {"a90_95", "a90", "a50", "threshold", "bandwidth", "curves", "residuals", "equation"}) {
    // Each field is compared as JSON, so numbers, arrays and nulls must survive the save and load
    // exactly.
    EXPECT_EQ(j["pod_results"][field], original[field]) << field;
  }

  // The project stands in for the CSV: the same analysis again from the
  // stored models gives the same curve.
  const std::string json2 = (dir_ / "again.json").string();
  // The threshold is passed as the original JSON text, so the same number reaches the parser;
  // --nboot 0 skips the bootstrap, since only the PoD curve and a90 are compared.
  const auto again = run("pod --project '" + file + "' --poi Length --nuisance Angle --nboot 0 --threshold " +
                         original["threshold"].dump() + " --json '" + json2 + "'");
  ASSERT_EQ(again.status, 0) << again.err;
  const auto second = nlohmann::json::parse(slurp(json2));
  EXPECT_EQ(second["curves"]["pod"], original["curves"]["pod"]);
  EXPECT_EQ(second["a90"], original["a90"]);

  // diagnose also accepts --project and reports the surrogate models' scores.
  const auto diagnosed = run("diagnose --project '" + file + "'");
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.err;
  EXPECT_THAT(diagnosed.out, HasSubstr("Mean R2 Score"));
}

TEST_F(CliProject, UnusableFilesAndFoldersAreOneErrorLine) {
  const std::string csv = kExampleData.string();
  // The file has the project extension but plain text inside, so it tests the content check rather
  // than the name check.
  const fs::path text = write("notes.tessaron", "not a project\n");
  struct Case {
    std::string args;
    std::string message;
  };
  // The cases cover a bad project, an absent file, a CSV and --project given together, neither
  // given, and a --save path whose folder is missing.
  const std::vector<Case> cases = {
      {"show '" + text.string() + "'", "is not a Tessaron project"},
      {"show '" + (dir_ / "absent.tessaron").string() + "'", "no such file"},
      {"pod --project '" + text.string() + "' --poi Length", "is not a Tessaron project"},
      {"pod '" + csv + "' --project '" + text.string() + "' --poi Length", "either a CSV file or --project"},
      {"pod --poi Length", "a CSV file of runs (or --project FILE) is required"},
      {"pod '" + csv + "' --outcome Signal --poi Length --nboot 0 --save '" + (dir_ / "no" / "s.tessaron").string() + "'",
       "does not exist"},
  };
  // Each case reports its own argument string, so a failure shows which command misbehaved.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace tessaron::testing
