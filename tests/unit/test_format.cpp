// Number and value formatting of messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaron/base/format.hpp"

namespace tessaron {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ReprCase {
  double value;
  const char* text;
};

class ReprDouble : public ::testing::TestWithParam<ReprCase> {};

// repr writes the shortest text that reads back as the same double, with a point or an exponent
// always present. The cases show exponents below 1e-4 and from 1e16 up, with at least two exponent
// digits and the sign of zero kept.
TEST_P(ReprDouble, ShortestRoundTripWithPointOrExponent) {
  EXPECT_EQ(repr(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReprDouble,
                         ::testing::Values(ReprCase{45.0, "45.0"}, ReprCase{0.25, "0.25"}, ReprCase{1e-05, "1e-05"},
                                           ReprCase{0.0001, "0.0001"}, ReprCase{0.1, "0.1"},
                                           ReprCase{1.0 / 3.0, "0.3333333333333333"}, ReprCase{0.0, "0.0"},
                                           ReprCase{-0.0, "-0.0"}, ReprCase{-2.5, "-2.5"},
                                           ReprCase{1e16, "1e+16"}, ReprCase{1234567890123456.0, "1234567890123456.0"},
                                           ReprCase{1.5e-10, "1.5e-10"}, ReprCase{123.456, "123.456"},
                                           ReprCase{kNaN, "nan"}, ReprCase{kInf, "inf"}, ReprCase{-kInf, "-inf"},
                                           ReprCase{1e300, "1e+300"}, ReprCase{5e-324, "5e-324"}));

TEST(Repr, ReadsBackAsTheSameValue) {
  // The literal 9007199254740993.0 cannot be stored exactly and becomes 2^53 = 9007199254740992.
  // The round trip holds for that stored value.
  for (double v : {0.1 + 0.2, 2.0 / 3.0, 1e-7 * 3.3, 6.02214076e23, 9007199254740993.0, 1.0 - 1e-16}) {
    EXPECT_EQ(std::stod(repr(v)), v) << repr(v);
  }
}

TEST(Repr, TextsWholeNumbersTruthValues) {
  // Text is quoted with single quotes unless it holds a single quote and no double quote. With
  // both, single quotes are kept and the inner one is escaped. Newlines are written as \n, true
  // becomes True, and nullopt becomes None.
  EXPECT_EQ(repr("Angle"), "'Angle'");
  EXPECT_EQ(repr(std::string("it's")), "\"it's\"");
  EXPECT_EQ(repr("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(repr("line\nbreak"), "'line\\nbreak'");
  EXPECT_EQ(repr(42), "42");
  EXPECT_EQ(repr(-7L), "-7");
  EXPECT_EQ(repr(true), "True");
  EXPECT_EQ(repr(std::nullopt), "None");
}

// Lists and maps are bracketed, and a one-element tuple keeps its trailing comma. OrderedMap
// prints in insertion order, while std::set prints in sorted order.
TEST(Repr, BracketedContainers) {
  EXPECT_EQ(repr(std::vector<std::string>{"Angle"}), "['Angle']");
  EXPECT_EQ(repr(std::vector<std::string>{}), "[]");
  EXPECT_EQ(repr(std::vector<double>{1.0, 0.5, kNaN}), "[1.0, 0.5, nan]");
  EXPECT_EQ(repr(std::pair<std::string, int>{"Polynomial", 3}), "('Polynomial', 3)");
  EXPECT_EQ(repr(std::tuple<double>{2.0}), "(2.0,)");
  EXPECT_EQ(repr(std::tuple<int, std::string, double>{1, "a", 0.5}), "(1, 'a', 0.5)");
  EXPECT_EQ(repr(OrderedMap<std::string, double>{{"Angle", 45.0}}), "{'Angle': 45.0}");
  EXPECT_EQ(repr(OrderedMap<std::string, double>{{"b", 1.0}, {"a", 2.0}}), "{'b': 1.0, 'a': 2.0}");
  EXPECT_EQ(repr(OrderedMap<std::string, double>{}), "{}");
  EXPECT_EQ(repr(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(repr(std::optional<double>{}), "None");
  EXPECT_EQ(repr(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1, 2], []]");
}

struct FormatCase {
  double value;
  const char* format;
  const char* text;
};

class FormatNumber : public ::testing::TestWithParam<FormatCase> {};

// Formats with a precision-and-type spec. A tie such as 0.125 rounds half to even (0.12), NaN
// prints without a sign, and an empty spec falls back to repr.
TEST_P(FormatNumber, MatchesFormatMiniLanguage) {
  EXPECT_EQ(format_number(GetParam().value, GetParam().format), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatNumber,
    ::testing::Values(FormatCase{0.123456, ".4f", "0.1235"}, FormatCase{2.0, ".3f", "2.000"}, FormatCase{0.125, ".2f", "0.12"},
                      FormatCase{0.375, ".2f", "0.38"}, FormatCase{0.2, ".2f", "0.20"}, FormatCase{-1.25, ".1f", "-1.2"},
                      FormatCase{0.0123, ".2e", "1.23e-02"}, FormatCase{3.21e-4, ".1e", "3.2e-04"},
                      FormatCase{12345.0, ".2e", "1.23e+04"}, FormatCase{2.0, ".4g", "2"}, FormatCase{2.5e-05, ".4g", "2.5e-05"},
                      FormatCase{1.5e6, ".4g", "1.5e+06"}, FormatCase{0.0001234567, ".4g", "0.0001235"},
                      FormatCase{1234.5, ".3g", "1.23e+03"}, FormatCase{kNaN, ".4f", "nan"}, FormatCase{-kNaN, ".2e", "nan"},
                      FormatCase{kInf, ".2f", "inf"}, FormatCase{45.0, "", "45.0"}));

TEST(RoundHalfEven, DecidesOnTheExactBinaryValue) {
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_EQ(round_half_even(3.5, 0), 4.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // stored just below the half
  EXPECT_EQ(round_half_even(0.11111111, 4), 0.1111);
  EXPECT_EQ(round_half_even(-0.125, 2), -0.12);
  EXPECT_TRUE(std::isnan(round_half_even(kNaN, 2)));
  EXPECT_EQ(round_half_even(kInf, 2), kInf);
}

TEST(OrderedMap, KeepsInsertionOrderAndPlaceOnReassignment) {
  OrderedMap<std::string, int> m;
  m["z"] = 1;
  m["a"] = 2;
  // Reassigning an existing key changes its value but keeps its original place, so "z" stays
  // first.
  m.insert_or_assign("z", 3);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(m.at("z"), 3);
  // erase reports whether a key was removed, and at throws out_of_range for a missing key.
  EXPECT_TRUE(m.erase("z"));
  EXPECT_FALSE(m.contains("z"));
  EXPECT_THROW((void)m.at("missing"), std::out_of_range);
}

}  // namespace
}  // namespace tessaron
