/*
 * Checks how raw header texts become column names: ends are trimmed, each run of white space
 * (tabs, newlines and the no-break space included) becomes one underscore, other symbols and
 * non-ASCII letters are dropped, an empty result is named Column_<position>, and a clash gets _1,
 * _2 appended.
 */
#include <gtest/gtest.h>

#include "app/server/column_names.hpp"

namespace {

using tessaron::app::sanitise_column_names;
using Names = std::vector<std::string>;

struct Case {
  const char* name;
  Names in;
  Names out;
};

class SanitiseColumnNames : public ::testing::TestWithParam<Case> {};

TEST_P(SanitiseColumnNames, GivesSafeUniqueNames) {
  EXPECT_EQ(sanitise_column_names(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitiseColumnNames,
    ::testing::Values(Case{"UnitsInBrackets", {"  Flaw Length (mm) "}, {"Flaw_Length_mm"}},
                      Case{"CollidesAfterSpaces", {"a b", "a_b"}, {"a_b", "a_b_1"}},
                      Case{"SuffixOfSuffix", {"x y", "x_y", "x_y_1"}, {"x_y", "x_y_1", "x_y_1_1"}},
                      Case{"SymbolsOnlyAreNamedByPosition", {"%", "#"}, {"Column_1", "Column_2"}},
                      Case{"BlankIsNamedByPosition", {"Length", "   ", "Signal"}, {"Length", "Column_2", "Signal"}},
                      Case{"MadeUpNameYieldsToTheFilesOwn", {"", "Column_1", "Column_1"}, {"Column_1_2", "Column_1", "Column_1_1"}},
                      Case{"EmptyHeaderOfAnIndexColumn", {"", "x"}, {"Column_1", "x"}},
                      Case{"GreekMicroAndMarkup", {"σ µm", "<b>Gain</b>", "f [Hz]", "a-b.c"}, {"_m", "bGainb", "f_Hz", "abc"}},
                      Case{"NoBreakSpaceIsWhiteSpace", {"Flaw\xC2\xA0" "Depth"}, {"Flaw_Depth"}},
                      Case{"TabsAndNewlinesCollapse", {"a\t \nb"}, {"a_b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SanitiseColumns, MarksTheNamesItMadeUp) {
  // generated is true exactly where a positional name replaced an empty or symbol-only header.
  const auto result = tessaron::app::sanitise_columns({"a", "", "b", "?"});
  EXPECT_EQ(result.names, (Names{"a", "Column_2", "b", "Column_4"}));
  EXPECT_EQ(result.generated, (std::vector<bool>{false, true, false, true}));
}

}  // namespace
