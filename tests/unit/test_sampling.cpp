// Latin hypercube designs: strata, scaling, seeding and every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "tessaron/base/errors.hpp"
#include "tessaron/design/sampling.hpp"

namespace tessaron::sampling {
namespace {

using ::testing::ElementsAre;

// Runs fn and returns the message of the tessaron Error it throws, or "<no error>" if it returns
// normally; any other exception type passes through and fails the test, so the tests can compare
// whole messages.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Which stratum of [lo, hi) cut into n parts each value falls in.
std::vector<int> strata_of(const std::vector<double>& values, double lo, double hi) {
  std::vector<int> s;
  // Scales each value to its stratum index, floor((v - lo) / (hi - lo) * n) with n the number of
  // values; for lo = 0, hi = 10, n = 5 and v = 7.3 this gives floor(3.65) = 3, the stratum [6, 8).
  for (double v : values) s.push_back(static_cast<int>(std::floor((v - lo) / (hi - lo) * values.size())));
  // Sorting drops the row order, so a column has one value in each stratum exactly when the result
  // equals 0, 1, ..., n-1.
  std::sort(s.begin(), s.end());
  return s;
}

TEST(GenerateLhs, OneVariableFivePointsFillEveryStratumOnce) {
  // The single column takes the map key as its name, and the fixed seed makes the draw repeatable.
  const auto design = generate_lhs(5, VariableRanges{{"x", {0.0, 10.0}}}, 7);
  EXPECT_EQ(design.columns(), (std::vector<std::string>{"x"}));
  EXPECT_THAT(design.labels(), ElementsAre(0, 1, 2, 3, 4));
  auto v = design.numbers("x");
  // Once sorted, the k-th smallest value must lie in the k-th stratum, each 2 wide for five points
  // over [0, 10).
  std::sort(v.begin(), v.end());
  // exactly one in each of [0, 2), [2, 4), [4, 6), [6, 8), [8, 10)
  for (int k = 0; k < 5; ++k) {
    // Lower bound inclusive and upper bound exclusive, matching the half-open strata.
    EXPECT_GE(v[static_cast<std::size_t>(k)], 2.0 * k);
    EXPECT_LT(v[static_cast<std::size_t>(k)], 2.0 * (k + 1));
  }
}

// Parameterised by the number of design points n.
class GenerateLhsStrata : public ::testing::TestWithParam<int> {};

TEST_P(GenerateLhsStrata, EveryColumnHoldsOnePointPerStratumInsideItsRange) {
  const int n = GetParam();
  // Ranges of very different widths, one with a negative lower bound, so that each column's
  // scaling and offset are checked on their own.
  const VariableRanges ranges{{"Length", {0.5, 5.0}}, {"Angle", {-45.0, 45.0}}, {"Roughness", {1e-3, 2e-3}}};
  const auto design = generate_lhs(n, ranges, 123);
  ASSERT_EQ(design.n_rows(), static_cast<std::size_t>(n));
  EXPECT_EQ(design.columns(), (std::vector<std::string>{"Length", "Angle", "Roughness"}));
  // The sorted strata expected from a column with one point in each stratum: 0 to n-1.
  std::vector<int> expected(static_cast<std::size_t>(n));
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& [name, bounds] : ranges) {
    const auto v = design.numbers(name);
    for (double x : v) {
      EXPECT_GE(x, bounds.first);
      EXPECT_LT(x, bounds.second);
    }
    // The column name is streamed into the failure message to show which column broke.
    EXPECT_EQ(strata_of(v, bounds.first, bounds.second), expected) << name;
  }
}

// A count of 1 makes the whole range one stratum; 1000 makes very narrow strata, 1e-6 wide for
// Roughness.
INSTANTIATE_TEST_SUITE_P(Counts, GenerateLhsStrata, ::testing::Values(1, 2, 7, 100, 1000));

// An equal seed repeats the design, a different seed changes it, and two unseeded calls give
// different designs.
TEST(GenerateLhs, SeedRepeatsTheDesignAndNoSeedDrawsAfresh) {
  const VariableRanges ranges{{"a", {0.0, 1.0}}, {"b", {10.0, 20.0}}};
  EXPECT_EQ(generate_lhs(20, ranges, 42), generate_lhs(20, ranges, 42));
  EXPECT_NE(generate_lhs(20, ranges, 42), generate_lhs(20, ranges, 43));
  EXPECT_NE(generate_lhs(20, ranges), generate_lhs(20, ranges));
}

TEST(GenerateLhs, TableFormReadsNumericTextIgnoresExtraColumnsAndFollowsRowOrder) {
  // The columns come in any order, with an extra Unit column, and the bounds mix numeric text such
  // as "5" and "2.5" with a double and an integer; the text must be read as numbers.
  const auto ranges = DataTable::from_columns({{"Unit", {"mm", "deg"}},
                                               {"Name", {"Length", "Angle"}},
                                               {"Max", {Cell("5"), Cell(90.0)}},
                                               {"Min", {Cell("2.5"), Cell(0)}}});
  // Kept as a copy to show that generate_lhs leaves its input table unchanged.
  const DataTable before = ranges;
  const auto design = generate_lhs(50, ranges, 1);
  EXPECT_EQ(ranges, before);
  // The design's columns follow the order of the Name rows.
  EXPECT_EQ(design.columns(), (std::vector<std::string>{"Length", "Angle"}));
  for (double x : design.numbers("Length")) {
    EXPECT_GE(x, 2.5);
    EXPECT_LT(x, 5.0);
  }
}

TEST(GenerateLhs, MapAndTableFormsGiveTheSameDesignForTheSameSeed) {
  const auto table = DataTable::from_columns({{"Name", {"b", "a"}}, {"Min", {0.0, 1.0}}, {"Max", {2.0, 3.0}}});
  // Both forms list the variables b then a with equal bounds, and with the same seed they must
  // yield equal tables.
  EXPECT_EQ(generate_lhs(9, VariableRanges{{"b", {0.0, 2.0}}, {"a", {1.0, 3.0}}}, 5), generate_lhs(9, table, 5));
}

TEST(GenerateLhs, EmptyInputsGiveAnEmptyTable) {
  // With no variables the result is the empty table, whatever the point count.
  EXPECT_EQ(generate_lhs(5, VariableRanges{}), DataTable());
  // A table with the three headers but no rows, and then a table with no columns at all.
  EXPECT_EQ(generate_lhs(5, DataTable({"Name", "Min", "Max"})), DataTable());
  EXPECT_EQ(generate_lhs(5, DataTable()), DataTable());
  // Emptiness is decided before the column check.
  EXPECT_EQ(generate_lhs(5, DataTable({"Other"})), DataTable());
}

// One refusal: name becomes the test's suffix, and n is signed so that zero and negative counts
// can be passed.
struct RefusalCase {
  const char* name;
  DataTable ranges;
  std::int64_t n;
  std::string message;
};

class GenerateLhsRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GenerateLhsRefuses, WithAnInvalidArgument) {
  const auto& c = GetParam();
  // Each case is checked twice: first for the InvalidArgument type, then for the exact message
  // through error_text.
  EXPECT_THROW((void)generate_lhs(c.n, c.ranges, 1), InvalidArgument);
  EXPECT_EQ(error_text([&] { (void)generate_lhs(c.n, c.ranges, 1); }), c.message);
}

// Builds a Name/Min/Max table from raw cells, so that cells of the wrong type can be fed in.
DataTable ranges_table(std::vector<Cell> names, std::vector<Cell> mins, std::vector<Cell> maxs) {
  return DataTable::from_columns({{"Name", std::move(names)}, {"Min", std::move(mins)}, {"Max", std::move(maxs)}});
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Equal bounds are refused as well as inverted ones; NaN and infinities count as non-finite; a
// true cell and non-numeric text are refused as bounds; and bad variables are listed in row order,
// for example Length and Angle but not ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateLhsRefuses,
    ::testing::Values(
        RefusalCase{"AbsentColumns", DataTable::from_columns({{"Name", {"a"}}, {"Low", {0}}}), 5,
                    "Input table is missing required columns: {'Max', 'Min'}"},
        RefusalCase{"NameNotText", ranges_table({Cell(1)}, {0}, {1}), 5,
                    "The 'Name' column must contain only character strings."},
        RefusalCase{"NameMissing", ranges_table({Cell::missing()}, {0}, {1}), 5,
                    "The 'Name' column must contain only character strings."},
        RefusalCase{"RepeatedName", ranges_table({"a", "b", "a"}, {0, 0, 0}, {1, 1, 1}), 5,
                    "Variable names must be unique. Repeated variables: ['a']"},
        RefusalCase{"TextBound", ranges_table({"a"}, {Cell("abc")}, {1}), 5,
                    "The 'Min' and 'Max' columns must be strictly numeric."},
        RefusalCase{"TruthBound", ranges_table({"a"}, {0}, {Cell(true)}), 5,
                    "The 'Min' and 'Max' columns must be strictly numeric."},
        RefusalCase{"EqualBounds", ranges_table({"a"}, {5}, {5}), 5,
                    "Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: ['a']"},
        RefusalCase{"TwoInvertedInRowOrder", ranges_table({"Length", "ok", "Angle"}, {3, 0, 90}, {1, 1, 0}), 5,
                    "Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: ['Length', 'Angle']"},
        RefusalCase{"MissingBound", ranges_table({"a", "b"}, {0, kNaN}, {1, 1}), 5,
                    "Bounds error: 'Min' and 'Max' must be finite numbers. Check variables: ['b']"},
        RefusalCase{"InfiniteBound", ranges_table({"a"}, {-kInf}, {1}), 5,
                    "Bounds error: 'Min' and 'Max' must be finite numbers. Check variables: ['a']"},
        RefusalCase{"ZeroCount", ranges_table({"a"}, {0}, {1}), 0,
                    "The number of design points must be a whole number of at least 1, got 0"},
        RefusalCase{"NegativeCount", ranges_table({"a"}, {0}, {1}), -3,
                    "The number of design points must be a whole number of at least 1, got -3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The map form reports an inverted pair (x) and an equal pair (y) together in one message, in map
// order.
TEST(GenerateLhs, MapFormIsCheckedLikeTheTableForm) {
  EXPECT_EQ(error_text([] { (void)generate_lhs(3, VariableRanges{{"x", {2.0, 1.0}}, {"y", {0.0, 0.0}}}); }),
            "Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: ['x', 'y']");
}

TEST(DesignCount, AcceptsWholeNumbersOfAtLeastOne) {
  // The count arrives as a double; whole values convert to integers, while 2.5, 0.0 and NaN are
  // refused, and the message echoes the value as given ("0.0" here, "0" on the integer path).
  EXPECT_EQ(design_count(1.0), 1);
  EXPECT_EQ(design_count(250.0), 250);
  EXPECT_EQ(error_text([] { (void)design_count(2.5); }),
            "The number of design points must be a whole number of at least 1, got 2.5");
  EXPECT_EQ(error_text([] { (void)design_count(0.0); }),
            "The number of design points must be a whole number of at least 1, got 0.0");
  EXPECT_THROW((void)design_count(kNaN), InvalidArgument);
}

TEST(LatinHypercube, ContinuesItsStreamAcrossDraws) {
  // Two samplers built with the same arguments give the same first draw, and a second draw from
  // the same object carries on its stream rather than restarting it.
  LatinHypercube a(2, 9), b(2, 9);
  const Eigen::MatrixXd first = a.random(10);
  EXPECT_TRUE(first.isApprox(b.random(10)));
  EXPECT_FALSE(a.random(10).isApprox(first));
}

}  // namespace
}  // namespace tessaron::sampling
