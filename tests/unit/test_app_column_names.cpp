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
                      Case{"SymbolsOnly", {"%", "#"}, {"", "_1"}},
                      Case{"BlanksOnly", {"   "}, {""}},
                      Case{"GreekMicroAndMarkup", {"σ µm", "<b>Gain</b>", "f [Hz]", "a-b.c"}, {"_m", "bGainb", "f_Hz", "abc"}},
                      Case{"NoBreakSpaceIsWhiteSpace", {"Flaw\xC2\xA0" "Depth"}, {"Flaw_Depth"}},
                      Case{"TabsAndNewlinesCollapse", {"a\t \nb"}, {"a_b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
