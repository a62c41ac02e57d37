// DataTable operations, cells, statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/data/table.hpp"

namespace tessaron {
namespace {

using ::testing::ElementsAre;

// Builds a three-row table from an integer column "a" and a text column "b". Several tests start
// from it, and they use its text column to make numeric-only operations throw.
DataTable two_by_three() {
  return DataTable::from_columns({{"a", {1, 2, 3}}, {"b", {"x", "y", "z"}}});
}

// An empty table is one with no rows, so a table with named columns but no data still counts as
// empty. Labels default to the positions 0..n-1. Duplicate column names and columns of unequal
// length are both refused with InvalidArgument.
TEST(DataTable, EmptinessAndConstruction) {
  EXPECT_TRUE(DataTable().empty());
  DataTable named({"a", "b"});
  EXPECT_TRUE(named.empty());
  EXPECT_EQ(named.columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(named.has_column("b"));
  EXPECT_FALSE(named.has_column("c"));

  auto t = two_by_three();
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.n_rows(), 3u);
  EXPECT_THAT(t.labels(), ElementsAre(0, 1, 2));
  EXPECT_THROW(DataTable({"a", "a"}), InvalidArgument);
  EXPECT_THROW(DataTable::from_columns({{"a", {1, 2}}, {"b", {1}}}), InvalidArgument);
}

// Columns take the order in which their names first appear across the records, so "z" from the
// second record comes after "y" from the first. Any cell a record lacks is missing.
TEST(DataTable, FromRecordsFillsAbsentCellsAndOrdersColumnsByFirstAppearance) {
  auto t = DataTable::from_records({Record{{"x", 1}, {"y", 2.5}}, Record{{"z", "t"}, {"x", 3}}});
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(t.at(1, "y").is_missing());
  EXPECT_TRUE(t.at(0, "z").is_missing());
  EXPECT_EQ(t.at(1, "x"), Cell(3));
}

// The comma initializer fills m row by row, giving [[1,2],[3,4]], so row 1 of "p" is 3.0. With the
// names reversed, to_matrix gives back(0,0) = q of row 0 = 2 and back(1,1) = p of row 1 = 3. The
// number of names must match the matrix's column count, and a text column cannot become a matrix.
TEST(DataTable, FromMatrixAndToMatrix) {
  Eigen::MatrixXd m(2, 2);
  m << 1, 2, 3, 4;
  auto t = DataTable::from_matrix(m, {"p", "q"});
  EXPECT_EQ(t.at(1, "p"), Cell(3.0));
  Eigen::MatrixXd back = t.to_matrix({"q", "p"});
  EXPECT_EQ(back(0, 0), 2);
  EXPECT_EQ(back(1, 1), 3);
  EXPECT_THROW(DataTable::from_matrix(m, {"p"}), InvalidArgument);
  EXPECT_THROW((void)two_by_three().to_matrix({"b"}), WrongType);
}

// Each pair becomes one row of a two-column Metric/Value table. The Value cell keeps the pair's
// kind (integer, text or missing) rather than being converted to a common type.
TEST(DataTable, FromPairsKeepsEachValuesKind) {
  auto t = DataTable::from_pairs({{"Rows", 50}, {"Model", "Kriging"}, {"a90/95", Cell::missing()}});
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"Metric", "Value"}));
  EXPECT_TRUE(t.at(0, "Value").is_integer());
  EXPECT_TRUE(t.at(1, "Value").is_text());
  EXPECT_TRUE(t.at(2, "Value").is_missing());
}

// Missing cells do not count against numeric kind. A mix of numbers and missing cells is numeric,
// and so is a column of only missing cells, but a single text cell makes the column non-numeric.
TEST(DataTable, ColumnKind) {
  auto t = DataTable::from_columns({{"n", {1, 2.5, Cell()}}, {"s", {1.5, "abc", 2}}, {"m", {Cell(), Cell(), Cell()}}});
  EXPECT_TRUE(t.is_numeric("n"));
  EXPECT_FALSE(t.is_numeric("s"));
  EXPECT_TRUE(t.is_numeric("m"));
}

// select returns the columns in the order requested and names the first unknown column in its
// message. set_column broadcasts a single cell to every row. Given a vector, it replaces an
// existing column in its original position, and the vector's length must equal n_rows. rename
// needs exactly one new name per column.
TEST(DataTable, SelectRenameAndSetColumn) {
  auto t = two_by_three();
  auto s = t.select({"b", "a"});
  EXPECT_EQ(s.columns(), (std::vector<std::string>{"b", "a"}));
  try {
    (void)t.select({"a", "nope"});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Column not found: 'nope'");
  }
  t.set_column("c", Cell(7));
  t.set_column("a", std::vector<double>{9, 8, 7});
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.at(0, "a"), Cell(9.0));
  EXPECT_EQ(t.at(2, "c"), Cell(7));
  EXPECT_THROW(t.set_column("d", std::vector<double>{1}), InvalidArgument);
  t.rename({"A", "B", "C"});
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_THROW(t.rename({"A"}), InvalidArgument);
  // The source of a select is unchanged by changes to the result.
  s.set_column("a", Cell(0));
  // Column "a" of t was set to 9 and then renamed "A". The write through s went only to s's own
  // column.
  EXPECT_EQ(t.at(0, "A"), Cell(9.0));
}

// filter keeps each surviving row's original label, here 0, 2 and 5. rows_by_labels looks rows up
// by label rather than position: position 2 of w holds label 5, where w is 6. Label 1 is absent
// from f, so looking it up throws. rows_by_positions keeps the labels of the rows it picks, and
// position 6 is out of range for six rows. head stops at n_rows, and reset_labels renumbers the
// rows from 0.
TEST(DataTable, FilterKeepsLabelsAndLinesUpOtherColumnsByLabel) {
  auto t = DataTable::from_columns({{"v", {10, 20, 30, 40, 50, 60}}, {"w", {1, 2, 3, 4, 5, 6}}});
  auto f = t.filter({true, false, true, false, false, true});
  EXPECT_THAT(f.labels(), ElementsAre(0, 2, 5));
  auto w = t.rows_by_labels(f.labels());
  EXPECT_EQ(w.at(2, "w"), Cell(6));
  auto r = f.rows_by_labels({5, 0});
  EXPECT_THAT(r.labels(), ElementsAre(5, 0));
  EXPECT_EQ(r.at(0, "v"), Cell(60));
  EXPECT_THROW((void)f.rows_by_labels({1}), InvalidArgument);
  auto p = t.rows_by_positions({3, 1});
  EXPECT_THAT(p.labels(), ElementsAre(3, 1));
  EXPECT_THROW((void)t.rows_by_positions({6}), InvalidArgument);
  EXPECT_THAT(f.head(2).labels(), ElementsAre(0, 2));
  EXPECT_EQ(f.head(10).n_rows(), 3u);
  EXPECT_THAT(f.reset_labels().labels(), ElementsAre(0, 1, 2));
}

// append renumbers the rows from 0 whatever the source labels were. The result's columns are the
// union of both tables' columns in order of first appearance, and a cell is missing wherever its
// source table lacked that column: row 3 comes from b, which has no "x".
TEST(DataTable, AppendRenumbersAndUnitesColumns) {
  auto a = DataTable::from_columns({{"x", {1, 2}}, {"y", {3, 4}}}).filter({true, true});
  auto b = DataTable::from_columns({{"y", {5, 6, 7}}, {"z", {"p", "q", "r"}}});
  auto c = a.append(b);
  EXPECT_THAT(c.labels(), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(c.columns(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(c.at(3, "x").is_missing());
  EXPECT_TRUE(c.at(0, "z").is_missing());
  EXPECT_EQ(c.at(4, "y"), Cell(7));

  // Appending to a table with no columns adopts b's columns. The filtered labels 1 and 2 become 0
  // and 1.
  auto d = DataTable().append(b.filter({false, true, true}));
  EXPECT_EQ(d.columns(), b.columns());
  EXPECT_THAT(d.labels(), ElementsAre(0, 1));
}

// The lenient conversion reads texts with surrounding spaces and turns unreadable texts and
// booleans into missing cells, so the column becomes numeric. The strict conversion throws on the
// first unreadable text and names both the column and the text, but it still allows missing cells.
TEST(DataTable, CoercionLenientAndStrict) {
  auto t = DataTable::from_columns({{"s", {"1.5", "abc", "2", " -3e2 ", Cell(), true}}});
  auto n = t.to_numeric();
  EXPECT_EQ(n.at(0, "s"), Cell(1.5));
  EXPECT_TRUE(n.at(1, "s").is_missing());
  EXPECT_EQ(n.at(2, "s").as_double(), 2.0);
  EXPECT_EQ(n.at(3, "s").as_double(), -300.0);
  EXPECT_TRUE(n.at(4, "s").is_missing());
  EXPECT_TRUE(n.at(5, "s").is_missing());
  EXPECT_TRUE(n.is_numeric("s"));

  try {
    (void)t.to_numeric_strict();
    FAIL();
  } catch (const WrongType& e) {
    EXPECT_STREQ(e.what(), "Column 's': unable to read 'abc' as a number");
  }
  auto ok = DataTable::from_columns({{"s", {"1", "2.5", Cell()}}}).to_numeric_strict();
  EXPECT_EQ(ok.at(1, "s"), Cell(2.5));
}

// One case for parse_number: an expected value of nullopt means the text must be refused.
struct NumberCase {
  const char* text;
  std::optional<double> value;
};

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

// Presence is checked first, with the text in the failure message, so a wrong refusal stops the
// test before it dereferences an empty optional.
TEST_P(ParseNumber, DecimalGrammar) {
  const auto got = parse_number(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().value.has_value()) << GetParam().text;
  if (got) {
    EXPECT_EQ(*got, *GetParam().value);
  }
}

// Accepted forms are an optional sign, digits on either side of the point, a signed exponent,
// surrounding spaces and infinities, with overflow giving infinity. Hex, a decimal comma, a lone
// point, a bare exponent, a dangling "e" and the empty text are all refused.
INSTANTIATE_TEST_SUITE_P(Cases, ParseNumber,
                         ::testing::Values(NumberCase{"1", 1.0}, NumberCase{"-2.5", -2.5}, NumberCase{"+.5", 0.5},
                                           NumberCase{"3.", 3.0}, NumberCase{"1e-3", 1e-3}, NumberCase{"2E+02", 200.0},
                                           NumberCase{" 7 ", 7.0}, NumberCase{"-inf", -INFINITY},
                                           NumberCase{"1e999", INFINITY}, NumberCase{"abc", std::nullopt},
                                           NumberCase{"1.2.3", std::nullopt}, NumberCase{"e5", std::nullopt},
                                           NumberCase{"1e", std::nullopt}, NumberCase{"0x10", std::nullopt},
                                           NumberCase{"", std::nullopt}, NumberCase{".", std::nullopt},
                                           NumberCase{"1,5", std::nullopt}));

// With no name given, a row is dropped if any of its cells is missing. Row 1 lacks "a" and row 2
// lacks "b", which leaves only label 0. With a name given, only that column is checked, and the
// result holds only that column.
TEST(DataTable, DropMissing) {
  auto t = DataTable::from_columns({{"a", {1, Cell(), 3}}, {"b", {4, 5, Cell()}}});
  EXPECT_THAT(t.drop_missing().labels(), ElementsAre(0));
  auto col = t.drop_missing("b");
  EXPECT_THAT(col.labels(), ElementsAre(0, 1));
  EXPECT_EQ(col.columns(), (std::vector<std::string>{"b"}));
}

// describe ignores missing cells. For v = 1, 2, 3, 4 the mean and median are 2.5, and the squared
// deviations sum to 5, so the sample std is sqrt(5/3) ≈ 1.29099. One value has no sample std
// (NaN), and a column with no values gives count 0 and NaN for every statistic. column_min_max
// skips missing cells too, and a text column cannot be described.
TEST(DataTable, StatisticsSkipMissing) {
  auto t = DataTable::from_columns({{"v", {1, 2, Cell(), 3, 4}}, {"one", {5, Cell(), Cell(), Cell(), Cell()}},
                                    {"none", {Cell(), Cell(), Cell(), Cell(), Cell()}}});
  auto s = t.describe("v");
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 4);
  EXPECT_EQ(s.median, 2.5);
  EXPECT_EQ(s.mean, 2.5);
  EXPECT_NEAR(s.std, 1.2909944487358056, 1e-15);
  EXPECT_TRUE(std::isnan(t.describe("one").std));
  auto n = t.describe("none");
  EXPECT_EQ(n.count, 0u);
  EXPECT_TRUE(std::isnan(n.min) && std::isnan(n.median) && std::isnan(n.mean));
  auto [mins, maxs] = t.select({"v", "one"}).column_min_max();
  EXPECT_THAT(mins, ElementsAre(1, 5));
  EXPECT_THAT(maxs, ElementsAre(4, 5));
  EXPECT_THROW((void)two_by_three().describe("b"), WrongType);
}

// An empty column passes all, since no cell in it is false.
TEST(DataTable, AllOfATruthColumn) {
  EXPECT_TRUE(DataTable::from_columns({{"p", {true, true}}}).all("p"));
  EXPECT_FALSE(DataTable::from_columns({{"p", {true, false}}}).all("p"));
  EXPECT_TRUE(DataTable({"p"}).all("p"));
}

// percentile interpolates linearly between sorted values at position p/100·(n−1). On 1..5, p = 10
// gives position 0.4 and so 1.4, p = 97.5 gives 3.9 and so 4.9, and p = 2.5 gives 0.1 and so 1.1.
// The population variance of 1..4 is 5/4. A single value has no sample std, and an empty input
// gives NaN.
TEST(Statistics, PercentileMedianStd) {
  const std::vector<double> v{5, 1, 4, 2, 3};
  EXPECT_DOUBLE_EQ(stats::percentile(v, 10), 1.4);
  EXPECT_DOUBLE_EQ(stats::percentile(v, 100), 5);
  EXPECT_DOUBLE_EQ(stats::percentile(v, 0), 1);
  EXPECT_DOUBLE_EQ(stats::percentile(v, 97.5), 4.9);
  EXPECT_EQ(stats::median(std::vector<double>{1, 2, 3, 4}), 2.5);
  EXPECT_EQ(stats::median(std::vector<double>{3, 1, 2}), 2);
  EXPECT_DOUBLE_EQ(stats::population_std(std::vector<double>{1, 2, 3, 4}), std::sqrt(1.25));
  EXPECT_TRUE(std::isnan(stats::sample_std(std::vector<double>{1})));
  EXPECT_TRUE(std::isnan(stats::percentile(std::vector<double>{}, 50)));
  EXPECT_THAT(stats::percentiles(v, std::vector<double>{2.5, 50}), ElementsAre(1.1, 3));
}

// Ties round to the even digit, so 0.125 becomes 0.12 and 0.375 becomes 0.38. Both values are
// exact in binary, so these really are ties. The integer 7 stays an integer, missing cells stay
// missing, and text columns are left untouched.
TEST(DataTable, RoundHalfEvenOnNumericColumnsOnly) {
  auto t = DataTable::from_columns({{"x", {0.125, 0.375, 7, Cell()}}, {"s", {"0.125", "a", "b", "c"}}});
  auto r = t.round(2);
  EXPECT_EQ(r.at(0, "x"), Cell(0.12));
  EXPECT_EQ(r.at(1, "x"), Cell(0.38));
  EXPECT_EQ(r.at(2, "x"), Cell(7));
  EXPECT_TRUE(r.at(3, "x").is_missing());
  EXPECT_EQ(r.at(0, "s"), Cell("0.125"));
}

// apply maps each row, passed as a Record, to one value per row. for_each_row visits the rows in
// order, and a row's keys follow the table's column order. A copy can be written without changing
// the original.
TEST(DataTable, RowsAsRecordsApplyAndCopy) {
  auto t = two_by_three();
  auto sums = t.apply([](const Record& r) { return r.at("a").as_double() * 2; });
  EXPECT_THAT(sums, ElementsAre(2, 4, 6));
  std::vector<std::string> seen;
  t.for_each_row([&](const Record& r) { seen.push_back(r.at("b").as_text()); });
  EXPECT_THAT(seen, ElementsAre("x", "y", "z"));
  EXPECT_EQ(t.row(1).keys(), (std::vector<std::string>{"a", "b"}));

  auto c = t.copy();
  c.at(0, "a") = Cell(100);
  EXPECT_EQ(t.at(0, "a"), Cell(1));
  EXPECT_NE(c, t);
}

// An integer cell counts as a number and converts to double, but text and missing cells do not.
// as_text refuses numbers. to_text prints integers without a point, floats with ".0", missing as
// empty text and booleans capitalised. Cells of different kinds compare unequal even when their
// values match.
TEST(Cell, KindsAndConversions) {
  EXPECT_TRUE(Cell().is_missing());
  EXPECT_FALSE(Cell().is_number());
  EXPECT_TRUE(Cell(2).is_number());
  EXPECT_EQ(Cell(2).as_double(), 2.0);
  EXPECT_THROW((void)Cell("x").as_double(), WrongType);
  EXPECT_THROW((void)Cell(1.5).as_text(), WrongType);
  EXPECT_EQ(Cell(3).to_text(), "3");
  EXPECT_EQ(Cell(3.0).to_text(), "3.0");
  EXPECT_EQ(Cell().to_text(), "");
  EXPECT_EQ(Cell(false).to_text(), "False");
  EXPECT_EQ(Cell(), Cell::missing());
  EXPECT_NE(Cell(1), Cell(1.0));  // a whole number and a float are different kinds
  EXPECT_EQ(repr(Cell("a")), "'a'");
}

TEST(Cell, TextsAreOwnedThroughCopiesMovesAndReassignment) {
  // A cell is two words, whatever its kind: tables of numbers stay small.
  static_assert(sizeof(Cell) <= 16);
  // The text is made long enough to need heap storage, so the copy, move and assignment below all
  // exercise ownership of allocated text.
  Cell a("a text longer than any small-string buffer");
  Cell b = a;
  Cell c = std::move(a);
  EXPECT_TRUE(a.is_missing());  // NOLINT: a moved-from cell is missing
  EXPECT_EQ(b, c);
  b = Cell(7);
  EXPECT_EQ(c.as_text(), "a text longer than any small-string buffer");
  c = c;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(c.as_text(), "a text longer than any small-string buffer");
  // Inserting at the front shifts every cell, so each kind, and the long text, has to survive a
  // move. The boolean cell at index 3 is unequal to the integer 1.
  std::vector<Cell> cells{Cell(1), Cell(2.5), Cell(true), c, Cell()};
  cells.insert(cells.begin(), Cell("front"));  // moves every cell
  EXPECT_EQ(cells[4], c);
  EXPECT_EQ(std::get<std::string>(cells[0].value()), "front");
  EXPECT_EQ(std::get<bool>(cells[3].value()), true);
  EXPECT_EQ(cells[1], Cell(1));
  EXPECT_NE(cells[3], Cell(1));
}

// Copying, selecting, a filter that keeps every row, and a numeric conversion with nothing to
// convert all reuse the source's columns. A filter that drops rows, or a conversion that changes
// cells, produces new columns instead.
TEST(DataTable, CopiesSelectionsAndFullFiltersShareCellsUntilWritten) {
  auto t = DataTable::from_columns({{"a", {1, 2, 3}}, {"b", {"x", "y", "z"}}, {"c", {0.5, Cell(), 2.5}}});
  const auto copy = t.copy();
  const auto picked = t.select({"c", "a"});
  const auto all_rows = t.filter({true, true, true});
  const auto numeric = t.select({"a", "c"}).to_numeric();
  for (const char* name : {"a", "c"}) {
    EXPECT_TRUE(copy.shares_column(t, name)) << name;
    EXPECT_TRUE(picked.shares_column(t, name)) << name;
    EXPECT_TRUE(all_rows.shares_column(t, name)) << name;
    EXPECT_TRUE(numeric.shares_column(t, name)) << name;  // nothing to convert
  }
  EXPECT_FALSE(t.filter({true, false, true}).shares_column(t, "a"));
  EXPECT_FALSE(t.to_numeric().shares_column(t, "b"));  // texts became missing

  // A write reaches only the table written to, from either side.
  auto mine = t.copy();
  // Each write detaches only the written column of the written table: mine's "a" and t's "c". The
  // other tables still see the old cells, and picked keeps the missing cell at row 1.
  mine.at(0, "a") = Cell(100);
  t.at(1, "c") = Cell(9.0);
  EXPECT_EQ(mine.at(0, "a"), Cell(100));
  EXPECT_EQ(t.at(0, "a"), Cell(1));
  EXPECT_EQ(copy.at(0, "a"), Cell(1));
  EXPECT_TRUE(picked.at(1, "c").is_missing());
  EXPECT_EQ(t.at(1, "c"), Cell(9.0));
  EXPECT_TRUE(mine.at(1, "c").is_missing());
  EXPECT_FALSE(mine.shares_column(t, "a"));
  EXPECT_TRUE(mine.shares_column(copy, "b"));  // columns nobody wrote stay shared
  // Equality compares cells, shared or not.
  EXPECT_EQ(copy, DataTable::from_columns({{"a", {1, 2, 3}}, {"b", {"x", "y", "z"}}, {"c", {0.5, Cell(), 2.5}}}));
  // t differs from copy only by the 9.0 written at row 1 of "c".
  EXPECT_NE(copy, t);
}

}  // namespace
}  // namespace tessaron
