// validate_simulation: column checks, numeric cleaning, the row split and
// the minimum size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaron/base/errors.hpp"
#include "tessaron/design/diagnostics.hpp"

namespace tessaron::diagnostics {
namespace {

using ::testing::ElementsAre;

// n rows: a = i, b = 2i, y = a + b.
DataTable numeric_table(int n) {
  // The columns are a = i, b = 2i and y = 3i, so y = a + b in every row. The tests expect the row
  // labels to be 0 to n−1.
  std::vector<Cell> a, b, y;
  for (int i = 0; i < n; ++i) {
    a.emplace_back(static_cast<double>(i));
    b.emplace_back(2.0 * i);
    y.emplace_back(3.0 * i);
  }
  return DataTable::from_columns({{"a", a}, {"b", b}, {"y", y}});
}

// Returns the ValidationError text, or "<no error>" when validation passes. Exceptions of any
// other type propagate to the test.
std::string validation_message(const DataTable& df, const std::vector<std::string>& inputs, const std::string& y) {
  try {
    (void)validate_simulation(df, inputs, y);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ValidateSimulation, FullyValidTableKeepsEverythingAndGivesAnEmptyRemovedTable) {
  auto df = numeric_table(12);
  df.set_column("extra", Cell("note"));
  // Clean columns follow the input order, then the outcome, and drop "extra". The removed table
  // keeps the full column set in its original order.
  const auto [clean, removed] = validate_simulation(df, {"b", "a"}, "y");
  EXPECT_EQ(clean.columns(), (std::vector<std::string>{"b", "a", "y"}));
  EXPECT_EQ(clean.n_rows(), 12u);
  EXPECT_EQ(removed.n_rows(), 0u);
  EXPECT_EQ(removed.columns(), (std::vector<std::string>{"a", "b", "y", "extra"}));
}

TEST(ValidateSimulation, TextCellsAreConvertedOrRemovedAndLabelsKept) {
  auto df = numeric_table(13);
  df.at(2, "a") = Cell("abc");
  df.at(5, "y") = Cell::missing();
  df.at(7, "b") = Cell("3.5");
  const DataTable original = df;
  // Row 2 ("abc") and row 5 (missing outcome) are removed. Row 7's text "3.5" converts to a
  // number, so that row stays.
  const auto [clean, removed] = validate_simulation(df, {"a", "b"}, "y");

  EXPECT_EQ(df, original);  // the given table is never changed
  EXPECT_EQ(clean.n_rows(), 11u);
  // Clean rows keep their original labels, so position and label diverge after the first removed
  // row.
  EXPECT_THAT(std::vector<DataTable::Label>(clean.labels().begin(), clean.labels().begin() + 5),
              ElementsAre(0, 1, 3, 4, 6));
  // Position 5 holds label 7, because labels 2 and 5 were removed before it.
  EXPECT_TRUE(clean.at(5, "b").is_number());  // label 7
  EXPECT_EQ(clean.labels()[5], 7);
  EXPECT_DOUBLE_EQ(clean.at(5, "b").as_double(), 3.5);
  for (const auto& name : clean.columns()) EXPECT_TRUE(clean.is_numeric(name));

  EXPECT_THAT(removed.labels(), ElementsAre(2, 5));
  // Removed rows keep their cells exactly as they were in the input.
  EXPECT_EQ(removed.at(0, "a"), Cell("abc"));  // unconverted
  EXPECT_TRUE(removed.at(1, "y").is_missing());
}

TEST(ValidateSimulation, MissingCellOutsideTheRequiredColumnsDoesNotRemoveTheRow) {
  auto df = numeric_table(10);
  // Missing cells count only in the input and outcome columns. Columns not required are dropped
  // from the clean table.
  df.set_column("comment", std::vector<Cell>(10, Cell::missing()));
  const auto [clean, removed] = validate_simulation(df, {"a"}, "y");
  EXPECT_EQ(clean.n_rows(), 10u);
  EXPECT_FALSE(clean.has_column("comment"));
  EXPECT_FALSE(clean.has_column("b"));
  EXPECT_TRUE(removed.has_column("comment"));
}

TEST(ValidateSimulation, InfiniteValuesMakeTheirRowInvalid) {
  auto df = numeric_table(12);
  df.at(3, "a") = Cell(std::numeric_limits<double>::infinity());
  // Infinity of either sign makes a row invalid, whether it sits in an input or the outcome.
  df.at(5, "y") = Cell(-std::numeric_limits<double>::infinity());
  const auto [clean, removed] = validate_simulation(df, {"a", "b"}, "y");
  EXPECT_EQ(clean.n_rows(), 10u);
  EXPECT_EQ(removed.labels(), (std::vector<DataTable::Label>{3, 5}));
  EXPECT_TRUE(std::isinf(removed.at(0, "a").as_double()));  // rows 3 and 5, as they were
  EXPECT_TRUE(std::isinf(removed.at(1, "y").as_double()));
}

TEST(ValidateSimulation, TenValidRowsPassAndNineFailWhateverTheTableSize) {
  // Exactly ten valid rows is enough to pass.
  EXPECT_NO_THROW((void)validate_simulation(numeric_table(10), {"a", "b"}, "y"));
  auto df = numeric_table(30);
  // Labels 9 to 29 get an unconvertible outcome, leaving rows 0 to 8, which is nine valid rows.
  for (std::size_t i = 9; i < 30; ++i) df.at(i, "y") = Cell("failed");
  EXPECT_EQ(validation_message(df, {"a", "b"}, "y"),
            "Too few valid rows remaining (9) after cleaning. Analysis requires at least 10 valid data points.");
}

struct RejectCase {
  const char* name;
  DataTable df;
  std::vector<std::string> inputs;
  std::string outcome;
  std::string message;
};

class ValidateSimulationRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ValidateSimulationRejects, WithTheDocumentedMessage) {
  const auto& c = GetParam();
  // The exact message text is compared, so any change in wording or punctuation fails the case.
  EXPECT_EQ(validation_message(c.df, c.inputs, c.outcome), c.message);
}

// Absent columns are reported inputs first, then the outcome, in list syntax with quoted names. An
// empty table and a table with columns but no rows share one message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateSimulationRejects,
    ::testing::Values(
        RejectCase{"EmptyTable", DataTable(), {"a"}, "y", "Input data is not a valid data table or is empty."},
        RejectCase{"ColumnsButNoRows", DataTable({"a", "y"}), {"a"}, "y",
                   "Input data is not a valid data table or is empty."},
        RejectCase{"AbsentColumn", numeric_table(12), {"a", "Angle"}, "y", "Missing required columns: ['Angle']"},
        RejectCase{"AbsentColumnsInRequiredOrder", numeric_table(12), {"Z", "a"}, "Signal",
                   "Missing required columns: ['Z', 'Signal']"},
        // An absent column is reported before the outcome-among-inputs conflict.
        RejectCase{"AbsentBeforeConflict", numeric_table(12), {"y", "Angle"}, "y",
                   "Missing required columns: ['Angle']"},
        RejectCase{"OutcomeAmongInputs", numeric_table(12), {"a", "y"}, "y",
                   "Outcome variable 'y' cannot also be an Input variable."},
        RejectCase{"RepeatedInput", numeric_table(12), {"a", "a"}, "y", "Input variable 'a' is listed more than once."},
        RejectCase{"TooFewRows", numeric_table(7), {"a", "b"}, "y",
                   "Too few valid rows remaining (7) after cleaning. Analysis requires at least 10 valid data points."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaron::diagnostics
