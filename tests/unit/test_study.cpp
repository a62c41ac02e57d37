// SimulationStudy: ingestion, summaries, validation on demand, diagnose and
// refine, and the states between them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {
namespace {

using ::testing::ElementsAre;

// n rows: Length, Angle and an exact linear Signal, plus a comment column.
DataTable runs(int n, int offset = 0) {
  // Row i has Length 0.5 + 0.1i, Angle (7i) mod 50 and Signal exactly 1 + 2L + 0.05A; for i = 3
  // that is L = 0.8, A = 21 and Signal 3.65. The offset lets an appended batch continue i.
  std::vector<Cell> length, angle, signal, comment;
  for (int i = offset; i < offset + n; ++i) {
    const double l = 0.5 + 0.1 * i;
    const double a = static_cast<double>((i * 7) % 50);
    length.emplace_back(l);
    angle.emplace_back(a);
    signal.emplace_back(1.0 + 2.0 * l + 0.05 * a);
    comment.emplace_back("run");
  }
  // This column order, with the text Comment between two inputs, is the order that input inference
  // is checked against.
  return DataTable::from_columns({{"Length", length}, {"Comment", comment}, {"Angle", angle}, {"Signal", signal}});
}

// Returns the message of a thrown tessaron Error, or "<no error>".
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SimulationStudy, StartsFresh) {
  // A fresh study has no inputs, an empty outcome and four empty tables.
  SimulationStudy s;
  EXPECT_TRUE(s.inputs.empty());
  EXPECT_EQ(s.outcome, "");
  EXPECT_EQ(s.data, DataTable());
  EXPECT_EQ(s.clean_data, DataTable());
  EXPECT_EQ(s.removed_data, DataTable());
  EXPECT_EQ(s.sufficiency_results, DataTable());
}

TEST(SimulationStudy, InitialisingInfersInputsInTableOrder) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  // Without input_cols, every column other than the outcome becomes an input in table order,
  // including the text-only Comment.
  s.add_data(runs(50), {.outcome_col = "Signal"});
  EXPECT_THAT(capture.lines(), ElementsAre("Data initialized/overwritten. Total rows: 50"));
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"Length", "Comment", "Angle"}));
  EXPECT_EQ(s.outcome, "Signal");
  EXPECT_EQ(s.data.columns(), (std::vector<std::string>{"Length", "Comment", "Angle", "Signal"}));
}

TEST(SimulationStudy, GivenInputsAreStoredInTheirOrderBeforeTheOutcome) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  // Given inputs keep their order and are stored before the outcome; other columns, here Comment,
  // are not kept.
  s.add_data(runs(12), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Angle", "Length"}});
  EXPECT_EQ(s.data.columns(), (std::vector<std::string>{"Angle", "Length", "Signal"}));
}

TEST(SimulationStudy, AppendingRenumbersAndEmptiesCleanDataAndResults) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  s.add_data(runs(50), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  (void)s.diagnose();
  ASSERT_FALSE(s.clean_data.empty());
  ASSERT_FALSE(s.sufficiency_results.empty());
  capture.clear();
  // Appending with no options uses the established outcome and inputs; labels are renumbered 0 to
  // 69 and the batch's Comment column is not kept.
  s.add_data(runs(20, 50));
  EXPECT_THAT(capture.lines(), ElementsAre("Data appended. Total rows: 70"));
  EXPECT_EQ(s.data.labels().front(), 0);
  EXPECT_EQ(s.data.labels().back(), 69);
  EXPECT_EQ(s.data.columns(), (std::vector<std::string>{"Length", "Angle", "Signal"}));
  EXPECT_TRUE(s.clean_data.empty());
  EXPECT_TRUE(s.removed_data.empty());
  EXPECT_TRUE(s.sufficiency_results.empty());
}

TEST(SimulationStudy, AppendingUnderAnotherOutcomeNameKeepsTheEstablishedOne) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  s.add_data(runs(10), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length"}});
  capture.clear();
  // On append the given outcome and inputs are ignored; the note is printed for the outcome only,
  // and the inputs stay as they were.
  s.add_data(runs(5), {.outcome_col = "Angle", .input_cols = std::vector<std::string>{"Comment"}});
  EXPECT_THAT(capture.lines(), ElementsAre("Note: Using established outcome 'Signal' (ignoring 'Angle').",
                                           "Data appended. Total rows: 15"));
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"Length"}));
  EXPECT_EQ(s.outcome, "Signal");
}

TEST(SimulationStudy, OverwriteReplacesTheData) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  s.add_data(runs(30), {.outcome_col = "Signal"});
  // overwrite re-initialises the study, so both the outcome and the inputs are replaced.
  s.add_data(runs(12), {.outcome_col = "Angle", .input_cols = std::vector<std::string>{"Length"}, .overwrite = true});
  EXPECT_EQ(s.data.n_rows(), 12u);
  EXPECT_EQ(s.outcome, "Angle");
  EXPECT_EQ(capture.lines().back(), "Data initialized/overwritten. Total rows: 12");
}

TEST(SimulationStudy, IngestionErrors) {
  SimulationStudy s;
  // A first add_data without outcome_col throws and leaves the outcome empty.
  EXPECT_EQ(error_text([&] { s.add_data(runs(10)); }),
            "You must provide 'outcome_col' when initializing or overwriting data.");
  EXPECT_EQ(s.outcome, "");

  console::ConsoleCapture capture;
  EXPECT_EQ(error_text([&] {
              s.add_data(runs(10), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Angle", "Depth"}});
            }),
            "New data is missing required columns: ['Depth']");
  // Initialising: the names are already taken over, the data is not.
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"Angle", "Depth"}));
  EXPECT_TRUE(s.data.empty());

  // A successful initialisation after the failed one; afterwards an append lacking an input column
  // throws and leaves data untouched.
  s.add_data(runs(10), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  const DataTable before = s.data;
  EXPECT_EQ(error_text([&] { s.add_data(runs(10).select({"Length", "Signal"})); }),
            "New data is missing required columns: ['Angle']");
  EXPECT_EQ(s.data, before);

}

// An outcome among the inputs, or an input named twice, is taken in (each
// column once) and refused by validation, after any absent column.
struct ConflictCase {
  // inputs as passed, the columns expected in data afterwards, and the validation message
  // expected.
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> stored_columns;
  std::string failure;
};

class ConflictingColumns : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ConflictingColumns, ValidationReportsThemAndDiagnoseStops) {
  const auto& c = GetParam();
  console::ConsoleCapture capture;
  SimulationStudy s;
  // add_data accepts these lists without complaint; only validation refuses them.
  s.add_data(runs(12), {.outcome_col = "Signal", .input_cols = c.inputs});
  // The inputs list is stored as given, duplicates included, while data keeps each column once.
  EXPECT_EQ(s.inputs, c.inputs);
  EXPECT_EQ(s.data.columns(), c.stored_columns);
  // diagnose prints the failure and returns the empty table; clean_data stays empty, and refine
  // then returns empty as well.
  EXPECT_TRUE(s.diagnose().empty());
  EXPECT_THAT(capture.lines(), ElementsAre("Data initialized/overwritten. Total rows: 12", "Running validation...",
                                           "Validation FAILED: " + c.failure,
                                           "Cannot run diagnostics because validation failed."));
  EXPECT_TRUE(s.clean_data.empty());
  EXPECT_TRUE(s.refine().empty());
}

// An outcome among the inputs is stored once, in its input position; a repeated input is stored
// once, with the outcome appended after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictingColumns,
    ::testing::Values(ConflictCase{"OutcomeAmongInputs", {"Length", "Signal"}, {"Length", "Signal"},
                                   "Outcome variable 'Signal' cannot also be an Input variable."},
                      ConflictCase{"OutcomeFirst", {"Signal", "Angle"}, {"Signal", "Angle"},
                                   "Outcome variable 'Signal' cannot also be an Input variable."},
                      ConflictCase{"RepeatedInput", {"Angle", "Length", "Angle"}, {"Angle", "Length", "Signal"},
                                   "Input variable 'Angle' is listed more than once."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulationStudy, AbsentColumnIsReportedBeforeAnOutcomeAmongTheInputs) {
  SimulationStudy s;
  EXPECT_EQ(error_text([&] {
              // The missing Depth is reported even though Signal among the inputs would also fail
              // later, and nothing is stored.
              s.add_data(runs(12), {.outcome_col = "Signal",
                                    .input_cols = std::vector<std::string>{"Signal", "Depth", "Depth"}});
            }),
            "New data is missing required columns: ['Depth']");
  EXPECT_TRUE(s.data.empty());
}

TEST(SimulationStudy, WithoutInputsTheOutcomeIsNeverItsOwnPredictor) {
  // A one-column table: no inputs. The surrogate is its intercept only, so
  // every held-out part is predicted by the mean of the other rows: R^2 is
  // below 0 (it was 1 when the outcome was taken as its own input).
  console::ConsoleCapture capture;
  std::vector<double> y;
  // The outcome changes nonlinearly with i, so no mean of the other rows predicts a held-out part
  // well.
  for (int i = 0; i < 30; ++i) y.push_back(std::sin(0.7 * i) + 0.1 * i);
  SimulationStudy s;
  s.add_data(DataTable::from_numeric_columns({{"Signal", y}}), {.outcome_col = "Signal"});
  EXPECT_TRUE(s.inputs.empty());
  const DataTable report = s.diagnose();
  ASSERT_EQ(report.n_rows(), 3u);  // no coverage rows, one fit row, two bootstrap rows
  EXPECT_EQ(report.at(0, "Metric").as_text(), "Mean R2 Score");
  EXPECT_LT(report.at(0, "Value").as_double(), 0.0);
  EXPECT_FALSE(report.at(0, "Pass").as_bool());
  // refine refuses a study with no inputs, where diagnose still runs.
  EXPECT_EQ(error_text([&] { (void)s.refine(); }),
            "Targeted samples need at least one input column; the data have none.");
  // The clean matrix has no columns but keeps all 30 rows, so validation dropped nothing.
  EXPECT_EQ(s.clean_data.to_matrix({}).cols(), 0);
  EXPECT_EQ(s.clean_data.to_matrix({}).rows(), 30);
}

TEST(SimulationStudy, UnassignedParametersKeepInputOrder) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  auto df = runs(10);
  // Depth is added as a column holding 1.0 in every row.
  df.set_column("Depth", Cell(1.0));
  s.add_data(df, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Depth", "Length", "Angle"}});
  // Returns the inputs found in neither argument list, in input order; when all are assigned the
  // result is empty.
  EXPECT_EQ(s.get_unassigned_parameters({"Length"}), (std::vector<std::string>{"Depth", "Angle"}));
  EXPECT_EQ(s.get_unassigned_parameters({"Length"}, {"Depth"}), (std::vector<std::string>{"Angle"}));
  EXPECT_TRUE(s.get_unassigned_parameters({"Angle", "Length", "Depth"}).empty());
}

TEST(SimulationStudy, DataSummaryReadsDataBeforeValidationAndCleanDataAfter) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  // With no data, every statistic is NaN rather than an error.
  EXPECT_TRUE(std::isnan(s.get_data_summary("Length").at("min")));
  auto df = runs(11);
  // Row 10 holds an outlier Length and a text outcome, and row 0 a numeric-text Length. Before
  // validation the summary reads the raw data, so the median of the 11 values 0.25, 0.6 to 1.4 and
  // 1000 is the sixth, row 5's 1.0.
  df.at(10, "Length") = Cell(1000.0);
  df.at(10, "Signal") = Cell("crashed");
  df.at(0, "Length") = Cell("0.25");
  s.add_data(df, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Comment", "Angle"}});
  auto before = s.get_data_summary("Length");
  EXPECT_EQ(before.keys(), (std::vector<std::string>{"min", "median", "max"}));
  EXPECT_DOUBLE_EQ(before.at("min"), 0.25);  // text read leniently
  EXPECT_DOUBLE_EQ(before.at("median"), 0.5 + 0.1 * 5);
  EXPECT_DOUBLE_EQ(before.at("max"), 1000.0);

  // A text-only column or an unknown column gives NaN for all three statistics.
  const auto text_only = s.get_data_summary("Comment");
  EXPECT_TRUE(std::isnan(text_only.at("min")) && std::isnan(text_only.at("median")) && std::isnan(text_only.at("max")));
  EXPECT_TRUE(std::isnan(s.get_data_summary("Nope").at("max")));
}

TEST(SimulationStudy, ValidationFailureIsPrintedAndLeavesCleanDataEmpty) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  auto df = runs(12);
  // Blanking the outcome on rows 7 to 11 leaves 7 valid rows, below the minimum of 10.
  for (std::size_t i = 7; i < 12; ++i) df.at(i, "Signal") = Cell::missing();
  s.add_data(df, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  capture.clear();
  const auto report = s.diagnose();
  EXPECT_TRUE(report.empty());
  EXPECT_THAT(capture.lines(),
              ElementsAre("Running validation...",
                          "Validation FAILED: Too few valid rows remaining (7) after cleaning. Analysis requires at "
                          "least 10 valid data points.",
                          "Cannot run diagnostics because validation failed."));
  EXPECT_TRUE(s.clean_data.empty());
  capture.clear();
  // With no clean data, refine runs validation itself (the extra notice precedes the usual line)
  // and returns empty on failure, without the diagnostics line.
  EXPECT_TRUE(s.refine().empty());
  EXPECT_THAT(capture.lines(), ElementsAre("No clean data available. Running validation...", "Running validation...",
                                           "Validation FAILED: Too few valid rows remaining (7) after cleaning. "
                                           "Analysis requires at least 10 valid data points."));
}

TEST(SimulationStudy, DiagnoseWithoutDataSaysSo) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  EXPECT_TRUE(s.diagnose().empty());
  // Without data, only this message is printed and validation is never started.
  EXPECT_THAT(capture.lines(), ElementsAre("No data found. Please run add_data() first."));
}

TEST(SimulationStudy, DiagnoseValidatesOnceAndReusesCleanData) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  auto df = runs(60);
  // Row 3's non-numeric Angle makes validation drop that row, leaving 59; removed_data keeps the
  // original cell.
  df.at(3, "Angle") = Cell("abc");
  s.add_data(df, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  capture.clear();
  const auto report = s.diagnose();
  EXPECT_THAT(capture.lines(), ElementsAre("Running validation...", "Validation passed. 59 valid rows ready.",
                                           "Warning: 1 invalid rows were dropped. See .removed_data",
                                           "Checking sample sufficiency..."));
  // The five-row report is also stored as sufficiency_results.
  EXPECT_EQ(report.n_rows(), 5u);
  EXPECT_EQ(s.sufficiency_results, report);
  EXPECT_EQ(s.removed_data.n_rows(), 1u);
  EXPECT_EQ(s.removed_data.at(0, "Angle"), Cell("abc"));

  capture.clear();
  // A second diagnose reuses clean_data, so no validation lines appear; the tighter gap ratio
  // shows in the first row's threshold and makes it fail.
  const auto strict = s.diagnose({.max_gap_ratio = 0.01});
  EXPECT_THAT(capture.lines(), ElementsAre("Checking sample sufficiency..."));
  EXPECT_EQ(strict.at(0, "Threshold"), Cell("< 0.01"));
  EXPECT_EQ(strict.at(0, "Pass"), Cell(false));
  EXPECT_EQ(s.sufficiency_results, strict);
}

TEST(SimulationStudy, RefineOnPassingDataReturnsTheEmptyTable) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  s.add_data(runs(60), {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  capture.clear();
  // When every check passes, refine returns the empty table and says so.
  EXPECT_EQ(s.refine(), DataTable());
  EXPECT_EQ(capture.lines().back(), "All diagnostic checks passed. No new samples needed.");
}

TEST(SimulationStudy, RefineTargetsAGapAndAvoidsRemovedRows) {
  SimulationStudy s;
  console::ConsoleCapture capture;
  auto df = runs(60);
  std::vector<bool> keep;
  // Keeps only rows with Length below 2.0 or above 4.5, leaving a gap in the middle of its range.
  for (double l : df.numbers("Length")) keep.push_back(l < 2.0 || l > 4.5);  // gap in Length
  df = df.filter(keep);
  // A text outcome makes validation remove this row, and refine then guards against it as one bad
  // region.
  df.at(0, "Signal") = Cell("diverged");  // a failed run: removed by validation
  s.add_data(df, {.outcome_col = "Signal", .input_cols = std::vector<std::string>{"Length", "Angle"}});
  // Six points come back with the inputs plus a Refinement_Reason column, and every Length lies
  // within a 0.1 margin of the gap.
  const auto out = s.refine({.n_points = 6});
  ASSERT_EQ(out.n_rows(), 6u);
  EXPECT_EQ(out.columns(), (std::vector<std::string>{"Length", "Angle", "Refinement_Reason"}));
  for (double l : out.numbers("Length")) {
    EXPECT_GT(l, 1.9);
    EXPECT_LT(l, 4.6);
  }
  EXPECT_THAT(capture.lines(), ::testing::Contains(
                                   " -> Active Graveyard Tracker: Protecting against 1 known bad regions."));
  EXPECT_TRUE(s.sufficiency_results.empty());  // refine stores nothing
}

}  // namespace
}  // namespace tessaron
