// The `tessaron` binary end to end: design, diagnose and refine on real CSV
// files, their exit statuses, and one-line errors for unusable input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <algorithm>

#include "tessaron/data/csv.hpp"
#include "tests/support/cli_harness.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tessaron::testing::CliRun;

// Runs the `tessaron` binary's design, diagnose and refine commands on real CSV files and checks
// their output text, written CSV files and exit statuses. Diagnose exits 0 when all checks pass
// and 3 when one fails; refine proposes new points only when diagnostics flag a problem; design
// must repeat for the same seed and put one point in each stratum. A parameterised table of bad
// inputs writes an optional CSV, replaces {data} with its path in the arguments, and expects
// status 2 with one exact error line on standard error.
const fs::path kExample = tessaron::testing::kExampleData;

using CliStudy = tessaron::testing::CliTest;

TEST_F(CliStudy, DiagnoseExampleDataPassesAndWritesTheReport) {
  const auto report_path = dir_ / "report.csv";
  const CliRun r = run("diagnose '" + kExample.string() + "' --outcome Signal -o '" + report_path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // A passing diagnosis writes nothing to standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Data initialized/overwritten. Total rows: 200\n"
                               "Running validation...\n"
                               "Validation passed. 200 valid rows ready.\n"
                               "Checking sample sufficiency...\n"
                               "Test                   Variable   Metric                 Value  Threshold  Pass\n"
                               "Input Coverage         Length     Max Gap Ratio"));
  const DataTable report = read_csv(report_path);
  EXPECT_EQ(report.columns(), (std::vector<std::string>{"Test", "Variable", "Metric", "Value", "Threshold", "Pass"}));
  // The report holds 6 rows, one per test and variable pair.
  EXPECT_EQ(report.n_rows(), 6u);
}

// The gapped example fails the Length coverage check, so diagnose exits 3, while Angle passes the
// same check.
TEST_F(CliStudy, DiagnoseReportsAFailedCheckWithStatusThree) {
  const CliRun r = run("diagnose '" + gapped_example().string() + "' --outcome Signal --inputs Length,Angle");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Input Coverage +Length +Max Gap Ratio +0\\.[0-9]+ +< 0\\.20 +False"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Input Coverage +Angle +Max Gap Ratio +0\\.[0-9]+ +< 0\\.20 +True"));
  // Thresholds on the command line reach the report.
  const CliRun loose = run("diagnose '" + gapped_example().string() + "' --outcome Signal --max-gap-ratio 0.9");
  EXPECT_EQ(loose.status, 0) << loose.out;
  EXPECT_THAT(loose.out, HasSubstr("< 0.90"));
}

// Refine fills the Length gap; every proposal must fall strictly between 2.9 and 7.1.
TEST_F(CliStudy, RefineProposesPointsInsideTheGap) {
  const auto samples_path = dir_ / "samples.csv";
  const CliRun r = run("refine '" + gapped_example().string() + "' --outcome Signal -n 8 -o '" + samples_path.string() +
                    "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Diagnostics flagged issues. Initiating Active Learning...\n"
                               " -> Strategy: Exploration (Filling gaps in Length)\n"));
  const DataTable samples = read_csv(samples_path);
  EXPECT_EQ(samples.columns(), (std::vector<std::string>{"Length", "Angle", "Roughness", "Refinement_Reason"}));
  ASSERT_EQ(samples.n_rows(), 8u);
  for (double l : samples.numbers("Length")) {
    EXPECT_GT(l, 2.9);
    EXPECT_LT(l, 7.1);
  }
}

TEST_F(CliStudy, RefineOnPassingDataProposesNothing) {
  const CliRun r = run("refine '" + kExample.string() + "' --outcome Signal");
  EXPECT_EQ(r.status, 0) << r.err;
  // EndsWith shows that this message is the last line printed and that no samples follow it.
  EXPECT_THAT(r.out, ::testing::EndsWith("All diagnostic checks passed. No new samples needed.\n"));
}

// Two runs with seed 11 must print the same CSV, and no stratum may hold two points.
TEST_F(CliStudy, DesignWritesARepeatableLatinHypercube) {
  const CliRun a = run("design --var Length=0.5:5 --var Angle=0:45 -n 20 --seed 11");
  const CliRun b = run("design --var Length=0.5:5 --var Angle=0:45 -n 20 --seed 11");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  const DataTable design = parse_csv(a.out);
  EXPECT_EQ(design.columns(), (std::vector<std::string>{"Length", "Angle"}));
  ASSERT_EQ(design.n_rows(), 20u);
  std::vector<int> strata;
  // Each Angle is mapped into one of 20 equal strata over 0 to 45, for example 10.0 gives 10/45*20
  // = 4.44, which truncates to stratum 4.
  for (double v : design.numbers("Angle")) strata.push_back(static_cast<int>(v / 45.0 * 20));
  std::sort(strata.begin(), strata.end());
  // After sorting, the strata must be exactly 0 to 19, so each one holds exactly one point.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(strata[static_cast<std::size_t>(k)], k);

  const auto path = dir_ / "design.csv";
  // A negative lower bound is accepted, and -o writes the design to a file instead of standard
  // output.
  EXPECT_EQ(run("design --var x=-1:1 -n 5 -o '" + path.string() + "'").status, 0);
  EXPECT_EQ(read_csv(path).n_rows(), 5u);
}

// Bad input: every case is one line on stderr and status 2, never a crash.
struct BadCase {
  const char* name;
  const char* csv;   // written to data.csv when not empty
  const char* args;  // {data} stands for the CSV's path
  const char* error;
};

class CliStudyBadInput : public CliStudy, public ::testing::WithParamInterface<BadCase> {};

// Only the first {data} is replaced, 6 being the length of that placeholder; data.csv is written
// only when the arguments use it.
TEST_P(CliStudyBadInput, GivesOneErrorLineAndStatusTwo) {
  const auto& c = GetParam();
  std::string args = c.args;
  const auto at = args.find("{data}");
  if (at != std::string::npos) args.replace(at, 6, "'" + write("data.csv", c.csv).string() + "'");
  const CliRun r = run(args);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // The full line is compared, including the "error: " prefix and the single line ending.
  EXPECT_EQ(r.err, std::string("error: ") + c.error + "\n");
}

// Twelve clean rows, above the 10-row minimum, so the cases that use it fail on their options
// rather than on the row count.
constexpr const char* kTwelve =
    "a,b,y\n1,5,2\n2,3,4\n3,8,6\n4,1,8\n5,9,10\n6,2,12\n7,7,14\n8,4,16\n9,6,18\n10,0,20\n11,11,22\n12,10,24\n";

// TextInNumericColumn has 11 rows, two of which hold text, leaving 9; MissingCells has 4 rows, two
// with empty cells, leaving 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliStudyBadInput,
    ::testing::Values(
        BadCase{"TextInNumericColumn",
                "a,b,y\n1,5,2\n2,x,4\n3,8,six\n4,1,8\n5,9,10\n6,2,12\n7,7,14\n8,4,16\n9,6,18\n10,0,20\n11,3,22\n",
                "diagnose {data} --outcome y",
                "Too few valid rows remaining (9) after cleaning. Analysis requires at least 10 valid data points."},
        BadCase{"MissingCells", "a,b,y\n1,,2\n2,3,\n3,8,6\n4,1,8\n", "refine {data} --outcome y",
                "Too few valid rows remaining (2) after cleaning. Analysis requires at least 10 valid data points."},
        BadCase{"SingleRow", "a,y\n1,2\n", "diagnose {data} --outcome y",
                "Too few valid rows remaining (1) after cleaning. Analysis requires at least 10 valid data points."},
        BadCase{"HeaderOnly", "a,y\n", "refine {data} --outcome y",
                "Input data is not a valid data table or is empty."},
        BadCase{"OutcomeAmongInputs", kTwelve, "diagnose {data} --outcome y --inputs a,y",
                "Outcome variable 'y' cannot also be an Input variable."},
        BadCase{"AbsentColumn", kTwelve, "diagnose {data} --outcome y --inputs a,Depth",
                "New data is missing required columns: ['Depth']"},
        BadCase{"AbsentOutcome", kTwelve, "refine {data} --outcome Signal",
                "New data is missing required columns: ['Signal']"},
        BadCase{"EmptyInputName", kTwelve, "diagnose {data} --outcome y --inputs a,,b",
                "--inputs holds an empty column name: 'a,,b'"},
        BadCase{"NotANumberThreshold", kTwelve, "diagnose {data} --outcome y --min-r2 nan",
                "SufficiencyThresholds.min_r2_score must be a finite number, got nan"},
        BadCase{"NonNumericBounds", "", "design --var Length=abc:5 -n 4",
                "The 'Min' and 'Max' columns must be strictly numeric."},
        BadCase{"InvertedBounds", "", "design --var Length=5:1 --var Angle=0:0 -n 4",
                "Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: ['Length', 'Angle']"},
        BadCase{"RepeatedVariable", "", "design --var a=0:1 --var a=2:3 -n 4",
                "Variable names must be unique. Repeated variables: ['a']"},
        BadCase{"MalformedVariable", "", "design --var Length -n 4", "--var expects NAME=MIN:MAX, got 'Length'"},
        BadCase{"FractionalCount", "", "design --var a=0:1 -n 2.5",
                "The number of design points must be a whole number of at least 1, got 2.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the prefix is checked, because the wording of a file-system error may vary.
TEST_F(CliStudy, MissingFileIsOneErrorLine) {
  const CliRun r = run("diagnose '" + (dir_ / "absent.csv").string() + "' --outcome y");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The second "a" column holds (i*7) mod 30, which runs through 0 to 29 once each because 7 and 30
// share no factor; column c is 4 in every row, so its gap ratio is 0.0 and it passes.
TEST_F(CliStudy, DuplicateHeadersAndConstantColumnsAreAnalysedNotRefused) {
  // The reader renames a repeated header ("a.1"); a constant input has no gap.
  std::string csv = "a,a,c,y\n";
  for (int i = 0; i < 30; ++i) {
    csv += std::to_string(i) + "," + std::to_string((i * 7) % 30) + ",4," + std::to_string(3 * i + 1) + "\n";
  }
  const CliRun r = run("diagnose '" + write("dup.csv", csv).string() + "' --outcome y");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Input Coverage +a\\.1 "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Input Coverage +c +Max Gap Ratio +0\\.0 +< 0\\.20 +True"));
}

}  // namespace
}  // namespace tessaron
