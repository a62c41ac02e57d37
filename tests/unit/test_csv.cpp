// CSV reading and writing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The process id is part of the file name, so test processes running at the same time do not write
// to one temp file.
std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("tessaron_test_" + std::to_string(::getpid()) + "_" + name);
}

// "2,,abc" leaves Angle missing, and the trailing comma in "3e-2,10," leaves Signal missing; "abc"
// makes Signal a text column, while Length stays numeric and 3e-2 reads as 0.03.
TEST(Csv, ReadsNumbersTextsAndMissingCells) {
  auto t = parse_csv("Length,Angle,Signal\n1.5,45,0.2\n2,,abc\n3e-2,10,\n");
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"Length", "Angle", "Signal"}));
  EXPECT_THAT(t.labels(), ElementsAre(0, 1, 2));
  EXPECT_TRUE(t.is_numeric("Length"));
  EXPECT_EQ(t.at(2, "Length"), Cell(0.03));
  EXPECT_TRUE(t.at(1, "Angle").is_missing());
  EXPECT_FALSE(t.is_numeric("Signal"));
  // In a text column, fields that look like numbers stay texts until coerced.
  EXPECT_EQ(t.at(0, "Signal"), Cell("0.2"));
  EXPECT_TRUE(t.at(2, "Signal").is_missing());
  // Coercion turns the text "0.2" into the number 0.2; "abc" cannot be read as a number, so it
  // becomes missing.
  auto n = t.to_numeric();
  EXPECT_EQ(n.at(0, "Signal"), Cell(0.2));
  EXPECT_TRUE(n.at(1, "Signal").is_missing());
}

TEST(Csv, QuotingHeaderNamesAndLineEnds) {
  // The input starts with a UTF-8 byte-order mark, which is removed, while the spaces around "
  // name " are kept. Quoted fields may hold a comma, doubled quotes or a line break. The blank
  // CRLF record is skipped, which leaves two data rows.
  const std::string text =
      "\xEF\xBB\xBF name ,\"a,b\",\"say \"\"hi\"\"\"\r\n"
      "\"x\ny\",1,\"2\"\r\n"
      "\r\n"
      "plain,3,4\r\n";
  auto t = parse_csv(text);
  EXPECT_EQ(t.columns(), (std::vector<std::string>{" name ", "a,b", "say \"hi\""}));
  ASSERT_EQ(t.n_rows(), 2u);
  EXPECT_EQ(t.at(0, " name "), Cell("x\ny"));
  EXPECT_EQ(t.at(0, "say \"hi\""), Cell(2));  // a quoted number is a number
  EXPECT_EQ(t.at(1, "a,b"), Cell(3));
}

TEST(Csv, RepeatedHeaderNamesAreMadeUnique) {
  // The second "a" would become "a.1", but a later header already uses that name, so it takes
  // "a.2"; the header "a.1" keeps its own name.
  auto t = parse_csv("a,a,a.1,b\n1,2,3,4\n");
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"a", "a.2", "a.1", "b"}));
}

// The row "1,2" is shorter than the three-field header, so column c is missing in it; input with
// only a header gives named columns, no rows, and empty() is true.
TEST(Csv, ShortRowsArePaddedHeaderOnlyGivesNoRows) {
  auto t = parse_csv("a,b,c\n1,2\n");
  EXPECT_TRUE(t.at(0, "c").is_missing());
  auto h = parse_csv("a,b\n");
  EXPECT_EQ(h.n_rows(), 0u);
  EXPECT_EQ(h.columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.empty());
}

struct BadCsv {
  const char* name;
  std::string text;
  const char* message;
};

class CsvErrors : public ::testing::TestWithParam<BadCsv> {};

// Each case passes "data.csv" as the name that begins every message, and the whole message must
// match exactly.
TEST_P(CsvErrors, RaiseValidationErrorWithAClearMessage) {
  try {
    (void)parse_csv(GetParam().text, "data.csv");
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Offsets count bytes from the start: in "a,b\n1," the byte 0xff sits at offset 6, and after "a\n"
// the overlong pair starts at offset 2. A NUL placed after the first 2^20 bytes is still found. A
// text of 2^20 + 1 bytes with no newline is refused without being parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvErrors,
    ::testing::Values(BadCsv{"Empty", "", "data.csv: no header line (the file is empty)"},
                      BadCsv{"BlankOnly", "\n\r\n\n", "data.csv: no header line (the file is empty)"},
                      BadCsv{"UnclosedQuote", "a,b\n1,\"2\n3,4\n", "data.csv: line 2: a quoted field is not closed"},
                      BadCsv{"TooManyFields", "a,b\n1,2\n3,4,5\n", "data.csv: line 3: expected 2 fields (as in the header), found 3"},
                      BadCsv{"NotUtf8", std::string("a,b\n1,\xff\xfe\n"), "data.csv: not UTF-8 text (invalid byte at offset 6)"},
                      BadCsv{"Overlong", std::string("a\n\xc0\xaf\n"), "data.csv: not UTF-8 text (invalid byte at offset 2)"},
                      BadCsv{"BinaryGarbage", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "data.csv: not a CSV file (it holds NUL bytes)"},
                      BadCsv{"NulAfterTheFirstMegabyte", "a,b\n" + std::string(1u << 20, '1') + std::string(1, '\0'),
                             "data.csv: not a CSV file (it holds NUL bytes)"},
                      BadCsv{"NoLineBreakInTheFirstMegabyte", std::string((1u << 20) + 1, 'a'),
                             "data.csv: not a CSV file (no line break in its first megabyte)"}),
    [](const auto& info) { return info.param.name; });

// If fn returns normally, the test fails; if it throws ValidationError, the message must equal the
// given text exactly.
template <class Fn>
void expect_validation_error(Fn fn, const std::string& message) {
  try {
    fn();
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// With max_rows 3, three data rows are accepted and a fourth is refused. A three-column header is
// over max_columns 2. Three rows of two columns make 6 cells, one more than max_cells 5; the other
// limits keep their defaults in that call.
TEST(Csv, LimitsRefuseOneStepPastAndAcceptAt) {
  const tessaron::CsvLimits limits{.max_rows = 3, .max_columns = 2, .max_cells = 6};
  EXPECT_EQ(parse_csv("a,b\n1,2\n3,4\n5,6\n", "x.csv", limits).n_rows(), 3u);
  expect_validation_error([&] { (void)parse_csv("a,b\n1,2\n3,4\n5,6\n7,8\n", "x.csv", limits); },
                          "x.csv: the file has more than 3 data rows, the limit");
  expect_validation_error([&] { (void)parse_csv("a,b,c\n1,2,3\n", "x.csv", limits); },
                          "x.csv: the file has 3 columns, more than the limit of 2");
  expect_validation_error([&] { (void)parse_csv("a,b\n1,2\n3,4\n5,6\n", "x.csv", {.max_cells = 5}); },
                          "x.csv: the file has more than 5 cells (rows x columns), the limit");
}

// Of 100000 equal names, the first stays "x" and the copy at position k becomes "x.k", so the last
// one is "x.99999".
TEST(Csv, ManyEqualHeaderNamesAreMadeUniqueInLinearTime) {
  std::string header = "x";
  for (int i = 1; i < 100000; ++i) header += ",x";
  const auto t = parse_csv(header + "\n");
  ASSERT_EQ(t.n_cols(), 100000u);
  EXPECT_EQ(t.columns()[1], "x.1");
  EXPECT_EQ(t.columns()[99999], "x.99999");
}

// With no line break at all, the single line of about 130 kB, well under the one-megabyte check,
// is read as a header of 20000 columns with no data rows.
TEST(Csv, AVeryLongSingleLineIsAHeader) {
  std::string line;
  for (int i = 0; i < 20000; ++i) line += (i ? ",c" : "c") + std::to_string(i);
  auto t = parse_csv(line);
  EXPECT_EQ(t.n_cols(), 20000u);
  EXPECT_EQ(t.n_rows(), 0u);
}

// The writer uses the shortest digits that read back to the same double (1/3 becomes
// 0.3333333333333333), quotes fields that hold a comma, a quote or a line break, and writes truth
// values as True/False. The missing Length in the last row becomes an empty field before ",4".
TEST(Csv, WriteThenReadGivesTheSameTable) {
  auto t = DataTable::from_columns({
      {"Length", {0.1, 1.0 / 3.0, 1e-05, Cell()}},
      {"Count", {1, 2, 3, 4}},
      {"Note", {"plain", "with, comma", "with \"quote\"", "two\nlines"}},
      {"Flag", {true, false, true, false}},
  });
  const auto csv = to_csv(t);
  EXPECT_THAT(csv, HasSubstr("Length,Count,Note,Flag\n0.1,1,plain,True\n"));
  EXPECT_THAT(csv, HasSubstr("0.3333333333333333,2,\"with, comma\",False\n"));
  EXPECT_THAT(csv, HasSubstr(",4,\"two\nlines\",False\n"));

  const auto path = temp_file("roundtrip.csv");
  write_csv(t, path);
  auto back = read_csv(path);
  std::filesystem::remove(path);
  EXPECT_EQ(back.columns(), t.columns());
  // Only the first three columns are compared, because Flag comes back as text rather than as
  // truth values.
  EXPECT_EQ(back.select({"Length", "Count", "Note"}), t.select({"Length", "Count", "Note"}));
  // Truth values come back as texts; no label column was written.
  EXPECT_EQ(back.at(0, "Flag"), Cell("True"));
}

TEST(Csv, OneColumnWithMissingCellsKeepsEveryRow) {
  // An empty line would be skipped by the reader; such a record is written
  // as a quoted empty field instead.
  const auto t = DataTable::from_columns({{"Signal", {1.5, Cell(), Cell(), 4.0}}});
  const auto csv = to_csv(t);
  // The double 4.0 is written as "4.0", and each missing cell is written as "" so the line is not
  // blank.
  EXPECT_EQ(csv, "Signal\n1.5\n\"\"\n\"\"\n4.0\n");
  const auto back = parse_csv(csv);
  ASSERT_EQ(back.n_rows(), 4u);
  EXPECT_EQ(back, t);
  EXPECT_TRUE(back.at(1, "Signal").is_missing());
  // A header that is one empty name survives too.
  const auto unnamed = DataTable::from_columns({{"", {2.0, Cell()}}});
  // With a single unnamed column, the header line itself could be empty, and the round trip must
  // still keep that one empty name and both rows.
  const auto back_unnamed = parse_csv(to_csv(unnamed));
  EXPECT_EQ(back_unnamed.columns(), std::vector<std::string>{""});
  EXPECT_EQ(back_unnamed.n_rows(), 2u);
  // Two columns need nothing special: the comma keeps the line.
  EXPECT_EQ(to_csv(DataTable::from_columns({{"a", {Cell()}}, {"b", {Cell()}}})), "a,b\n,\n");
}

// The message holds the path exactly as given.
TEST(Csv, ReadingAMissingFileNamesIt) {
  try {
    (void)read_csv("/nonexistent/dir/results.csv");
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "CSV file not found: /nonexistent/dir/results.csv");
  }
}

TEST(Csv, WritingToAnUnwritablePathThrows) {
  // A failed write throws InvalidArgument, not the ValidationError that the reader uses.
  EXPECT_THROW(write_csv(DataTable({"a"}), "/nonexistent/dir/out.csv"), InvalidArgument);
}

}  // namespace
}  // namespace tessaron

namespace tessaron {
namespace {

// A first column name that itself begins with a byte-order mark must survive
// a round trip (the reader strips one leading mark from the file).
TEST(Csv, LeadingByteOrderMarkInANameSurvivesARoundTrip) {
  // The mark sits inside quotes, so it is not the file's leading mark and stays in the name;
  // parsing to_csv's output must not lose it to the reader's removal of one leading mark.
  auto t = parse_csv("\"\xEF\xBB\xBF" "b\",c\n1,2\n");
  ASSERT_EQ(t.columns().front(), "\xEF\xBB\xBF" "b");
  EXPECT_EQ(parse_csv(to_csv(t)).columns(), t.columns());
}

}  // namespace
}  // namespace tessaron
