// The PoD report workbook, read back by an independent reader (openpyxl
// under the system Python): sheet names and order, headers, cell kinds
// (numbers as numbers, texts as texts, missing as empty), and the rows.
#include "app/server/excel_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

namespace tessaron::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// NaN stands for a missing number here; the writer leaves such cells empty.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Prints, per workbook given on the command line, its sheets in order and
// each sheet's rows as [kind, value] pairs (kind "n" number, "s" text,
// "b" truth value, "e" empty), and whether the header row is bold.
constexpr const char* kReader = R"PY(
import json, sys
import openpyxl
out = []
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    book = {"sheets": wb.sheetnames, "rows": {}, "bold_header": {}, "widths": {}}
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            cells = []
            for c in row:
                if c.value is None:
                    cells.append(["e", None])
                elif c.data_type == "b" or isinstance(c.value, bool):
                    cells.append(["b", c.value])
                elif c.data_type == "n":
                    cells.append(["n", c.value])
                else:
                    cells.append(["s", str(c.value)])
            rows.append(cells)
        book["rows"][ws.title] = rows
        book["bold_header"][ws.title] = all(c.font.b for c in ws[1]) if ws.max_row >= 1 else False
        book["widths"][ws.title] = [ws.column_dimensions[k].width for k in sorted(ws.column_dimensions.keys())]
    out.append(book)
print(json.dumps(out))
)PY";

class ExcelReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders of tests running at the same time apart; the
    // reader script is written into each one.
    dir_ = fs::temp_directory_path() / ("tessaron_xlsx_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "reader.py") << kReader;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path save(const std::vector<unsigned char>& bytes, const std::string& name) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // Reads workbooks back with openpyxl; the paths are our own temporary files.
  nlohmann::json read_back(const std::vector<fs::path>& files) {
    // The reader prints one JSON list with one workbook per path, in the order the paths are
    // given.
    std::string cmd = "/usr/bin/python3 '" + (dir_ / "reader.py").string() + "'";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // If the pipe cannot be opened the result is null, and the assertions on it fail.
    if (!pipe) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    return nlohmann::json::parse(out);
  }

  fs::path dir_;
};

// A cell as the reader reports it: [kind, value].
nlohmann::json cell(const char* kind, nlohmann::json value) { return nlohmann::json::array({kind, value}); }

// A curve of `rows` points with x from 0.5 in steps of 0.1 and pod rising linearly from 0 to 1,
// e.g. 0, 0.5, 1 for three rows. One bound is NaN and the other an empty Cell; both must read back
// empty.
DataTable curve(int rows) {
  std::vector<Cell> x, pod, lo, hi;
  for (int i = 0; i < rows; ++i) {
    x.emplace_back(0.5 + 0.1 * i);
    pod.emplace_back(i / static_cast<double>(rows - 1));
    lo.emplace_back(kNaN);  // no bootstrap: bounds without values
    hi.emplace_back(Cell());
  }
  return DataTable::from_columns({{"x_defect_size", x}, {"pod_mean", pod}, {"ci_lower", lo}, {"ci_upper", hi}});
}

TEST_F(ExcelReport, SummaryAndCurveSheetsKeepTheKindsOfTheirCells) {
  // One metric for each kind of value the summary can hold; `values` below lists how each must
  // read back.
  const std::vector<std::pair<std::string, Cell>> summary{
      {"Parameter(s) of Interest", "Length"},
      {"Model Equation", "y = 1.2 + 3.4·Length"},
      {"Sobol Indices", Cell()},
      {"Detection Threshold", 4.25},
      {"Bootstrap Iterations", 1000},
      {"a90/95 Reliability Index", "1.234"},
      {"Missing", kNaN},
      {"Converged", true},
      {"Too Large", std::numeric_limits<double>::infinity()},
  };
  const DataTable data = curve(100);
  const auto bytes = write_pod_report(summary, &data);
  ASSERT_GT(bytes.size(), 4u);
  // An xlsx workbook is a zip archive, which starts with "PK".
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "PK");  // a zip container

  const auto books = read_back({save(bytes, "report.xlsx")});
  ASSERT_EQ(books.size(), 1u);
  const auto& book = books[0];
  EXPECT_EQ(book["sheets"], nlohmann::json({"Summary Metrics", "PoD Curve Data"}));

  const auto& s = book["rows"]["Summary Metrics"];
  // The header row plus the nine metrics.
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0], nlohmann::json::array({cell("s", "Metric"), cell("s", "Value")}));
  EXPECT_TRUE(book["bold_header"]["Summary Metrics"].get<bool>());
  const std::vector<nlohmann::json> values{
      cell("s", "Length"), cell("s", "y = 1.2 + 3.4·Length"), cell("e", nullptr), cell("n", 4.25), cell("n", 1000),
      cell("s", "1.234"),  cell("e", nullptr),                 cell("b", true),    cell("s", "inf"),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(summary[i].first);
    EXPECT_EQ(s[i + 1][0], cell("s", summary[i].first));
    EXPECT_EQ(s[i + 1][1], values[i]);
  }

  const auto& c = book["rows"]["PoD Curve Data"];
  // The header row plus 100 data rows.
  ASSERT_EQ(c.size(), 101u);
  EXPECT_EQ(c[0], nlohmann::json::array({cell("s", "x_defect_size"), cell("s", "pod_mean"), cell("s", "ci_lower"),
                                         cell("s", "ci_upper")}));
  EXPECT_TRUE(book["bold_header"]["PoD Curve Data"].get<bool>());
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const auto& row = c[static_cast<std::size_t>(i + 1)];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0][0], "n");
    // The writer keeps 16 significant digits (more than the viewer shows).
    EXPECT_NEAR(row[0][1].get<double>(), 0.5 + 0.1 * i, 1e-15 * (0.5 + 0.1 * i));
    EXPECT_EQ(row[1][0], "n");
    EXPECT_NEAR(row[1][1].get<double>(), i / 99.0, 1e-15);
    EXPECT_EQ(row[2], cell("e", nullptr));
    EXPECT_EQ(row[3], cell("e", nullptr));
  }
  // Columns are sized to their content, never below a readable minimum.
  for (const auto& w : book["widths"]["Summary Metrics"]) EXPECT_GE(w.get<double>(), 8.0);
  // The first column must be at least as wide as its longest label, "a90/95 Reliability Index" (24
  // characters).
  EXPECT_GE(book["widths"]["Summary Metrics"][0].get<double>(), std::string("a90/95 Reliability Index").size());
}

TEST_F(ExcelReport, OnlyTheSummarySheetWithoutCurveData) {
  // Without curve data (nullptr), the workbook has the summary sheet alone.
  const auto bytes = write_pod_report({{"Detection Threshold", 3.0}, {"Bootstrap Iterations", 10}}, nullptr);
  const auto books = read_back({save(bytes, "summary.xlsx")});
  EXPECT_EQ(books[0]["sheets"], nlohmann::json({"Summary Metrics"}));
  const auto& s = books[0]["rows"]["Summary Metrics"];
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1], nlohmann::json::array({cell("s", "Detection Threshold"), cell("n", 3.0)}));
  EXPECT_EQ(s[2], nlohmann::json::array({cell("s", "Bootstrap Iterations"), cell("n", 10)}));
}

TEST_F(ExcelReport, OnlyTheCurveSheetWithoutSummary) {
  const DataTable data = curve(3);
  // An empty summary leaves only the curve sheet: a header and three rows.
  const auto books = read_back({save(write_pod_report({}, &data), "curve.xlsx")});
  EXPECT_EQ(books[0]["sheets"], nlohmann::json({"PoD Curve Data"}));
  EXPECT_EQ(books[0]["rows"]["PoD Curve Data"].size(), 4u);
}

TEST_F(ExcelReport, WorkbooksBuiltAtTheSameTimeKeepTheirOwnContent) {
  // Six workbooks are written at once, each with its own threshold t and a curve of 50 + t rows.
  // If the books shared state while being built, one would show another's values or row count.
  constexpr int kThreads = 6;
  std::vector<std::vector<unsigned char>> bytes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of a vector sized beforehand, so the threads need no
    // lock.
    threads.emplace_back([&bytes, t] {
      const DataTable data = curve(50 + t);
      bytes[static_cast<std::size_t>(t)] = write_pod_report({{"Detection Threshold", static_cast<double>(t)}}, &data);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<fs::path> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(save(bytes[static_cast<std::size_t>(t)], "book_" + std::to_string(t) + ".xlsx"));
  // All six books are read back in one run of the reader.
  const auto books = read_back(files);
  ASSERT_EQ(books.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto& book = books[static_cast<std::size_t>(t)];
    EXPECT_EQ(book["rows"]["Summary Metrics"][1][1], cell("n", t));
    // The header row plus 50 + t data rows.
    EXPECT_EQ(book["rows"]["PoD Curve Data"].size(), static_cast<std::size_t>(51 + t));
  }
}

}  // namespace
}  // namespace tessaron::app
