// Uploads whose header has blank names: every column gets a visible name,
// and a column without a name of its own is never the default outcome.
#include <gtest/gtest.h>

#include "app/server/session.hpp"

namespace {

using json = nlohmann::json;
using tessaron::app::Session;

// One upload scenario: the header line, the choices both column selectors should offer in order,
// the default input columns, and the default outcome (null when there is none).
struct Case {
  const char* name;
  const char* header;
  json choices;
  json inputs;
  json outcome;
};

class BlankHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(BlankHeaders, AreNamedAndNotChosenAsOutcome) {
  Session s("0123456789abcdef0123456789abcdef", 1u << 20);
  s.start();
  const Case& c = GetParam();
  std::string csv = std::string(c.header) + "\n";
  // Each row gets one cell per expected choice, so a header such as " ," still has two data
  // columns; cell k of row r holds r*10+k, e.g. row 2, column 1 is "21".
  const auto columns = c.choices.size();
  for (int row = 0; row < 3; ++row) {
    for (std::size_t k = 0; k < columns; ++k) csv += (k ? "," : "") + std::to_string(row * 10 + k);
    csv += "\n";
  }
  const json u = s.on_upload("runs.csv", csv);
  // Blank or symbol-only header names such as " " or "%" become Column_<1-based position>, as in
  // "Length,Angle, " giving Column_3.
  EXPECT_EQ(u["inputs"]["input_cols"]["choices"], c.choices);
  EXPECT_EQ(u["inputs"]["outcome_col"]["choices"], c.choices);
  EXPECT_EQ(u["inputs"]["input_cols"]["value"], c.inputs);
  // The outcome is the last column with a name of its own ("a,,b" gives b, "Length,Angle, " gives
  // Angle); the inputs are every other column.
  EXPECT_EQ(u["inputs"]["outcome_col"]["value"], c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlankHeaders,
    ::testing::Values(
        Case{"LastHeaderBlank", "Length,Angle, ", {"Length", "Angle", "Column_3"}, {"Length", "Column_3"}, "Angle"},
        Case{"RowNumberColumnFirst", ",Length,Signal", {"Column_1", "Length", "Signal"}, {"Column_1", "Length"}, "Signal"},
        Case{"SymbolsOnlyLast", "Length,Signal,%", {"Length", "Signal", "Column_3"}, {"Length", "Column_3"}, "Signal"},
        Case{"EveryHeaderBlank", " ,", {"Column_1", "Column_2"}, {"Column_1", "Column_2"}, nullptr},
        Case{"NamedLastIsTheOutcome", "a,,b", {"a", "Column_2", "b"}, {"a", "Column_2"}, "b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
