// The adaptive search loop with in-process simulators: its printed protocol,
// the stopping rules in their order, the graveyard, malformed executor
// output, a command text run as an external program, and
// SimulationStudy::optimise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "tessaron/base/console.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/design/adaptive.hpp"
#include "tessaron/runs/executors.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::adaptive {
namespace {

namespace fs = std::filesystem;
using executors::Executor;
using executors::FunctionExecutor;
using executors::SolverRow;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Input column names in the order the search and study use; the mismatch message in the optimise
// tests and the batch columns checked in the initial-design test both expect Length before Angle.
const std::vector<std::string> kInputs = {"Length", "Angle"};
// Search bounds for each input; the command test's awk script and the gap test both assume Length
// is the first column and Angle the second.
const sampling::VariableRanges kRanges{{"Length", {1.0, 10.0}}, {"Angle", {0.0, 60.0}}};

// A noiseless linear response, e.g. length 3 and angle 20 give 5 + 6 + 1 = 12; the awk script in
// the command test computes the same expression, so the two must change together.
double simulator(double length, double angle) { return 5.0 + 2.0 * length + 0.05 * angle; }

// 30 runs of the simulator, both inputs evenly spread (every diagnostic passes).
DataTable passing_data() {
  std::vector<double> l, a, s;
  for (int i = 0; i < 30; ++i) {
    // Length runs evenly from 1 to 10 in steps of 9/29, so i = 6 gives about 2.862 and i = 20
    // about 7.207.
    l.push_back(1.0 + 9.0 * i / 29.0);
    // Because 11 and 30 share no factor, (i * 11) % 30 visits each of 0..29 once, so Angle also
    // covers 0..60 evenly but in an order not tied to Length, e.g. i = 1 gives 11 * 60 / 29 ≈
    // 22.76.
    a.push_back(((i * 11) % 30) * 60.0 / 29.0);
    s.push_back(simulator(l.back(), a.back()));
  }
  // Column order Length, Angle, Signal is what the no-proposal test expects back after the extra
  // column is dropped.
  return DataTable::from_numeric_columns({{"Length", l}, {"Angle", a}, {"Signal", s}});
}

// An executor whose answer the test decides; it records every batch.
class ScriptedExecutor : public Executor {
 public:
  // The answer function decides each returned table, letting tests feed the search empty,
  // malformed or echoed results.
  explicit ScriptedExecutor(std::function<DataTable(const DataTable&)> answer) : answer_(std::move(answer)) {}
  DataTable run(const DataTable& samples) override {
    // The batch is stored before the answer runs, so a batch whose answer is empty or malformed is
    // still counted, as the initial-design failure test relies on.
    batches.push_back(samples);
    return answer_(samples);
  }
  std::vector<DataTable> batches;

 private:
  std::function<DataTable(const DataTable&)> answer_;
};

FunctionExecutor analytic() {
  // Evaluates the simulator row by row and returns it under the outcome name "Signal".
  return FunctionExecutor([](const SolverRow& r) { return simulator(r["Length"], r["Angle"]); }, "Signal");
}

// A clock that moves on by `step` seconds at every reading.
std::function<double()> ticking(double step) {
  // Starting at minus one step makes the first reading 0, then step, 2·step and so on; the shared
  // pointer keeps one counter across copies of the returned function.
  auto t = std::make_shared<double>(-step);
  return [t, step] { return *t += step; };
}

std::vector<std::string> banner() {
  // The leading empty string is part of the expected output; every run prints these four lines
  // first.
  return {"", std::string(40, '='), "      STARTING ADAPTIVE OPTIMIZATION", std::string(40, '=')};
}

// Nine lines in all, which is why tests compare the last nine captured lines with this; minutes
// arrive already formatted, e.g. "0.00".
std::vector<std::string> summary(const std::string& minutes, std::size_t ok, std::size_t failed, std::size_t attempted) {
  return {"",
          std::string(40, '-'),
          ">>> SEARCH COMPLETE <<<",
          "Total Time:      " + minutes + " minutes",
          "Successful Runs: " + std::to_string(ok),
          "Failed Runs:     " + std::to_string(failed) + " (in graveyard)",
          "Total Attempted: " + std::to_string(attempted),
          std::string(40, '-'),
          ""};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  // Appends each block in the given order, so expected output reads top to bottom as the parts are
  // listed.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ValidateExecutorOutput, AcceptsAnEmptyResultAndAWellFormedOne) {
  const DataTable sent = DataTable::from_numeric_columns({{"Length", {1.0, 2.0}}, {"Angle", {3.0, 4.0}}});
  // An empty table is accepted, so a batch where every run failed is not an output error.
  EXPECT_NO_THROW(_validate_executor_output(DataTable(), sent, kInputs, "Signal"));
  DataTable ok = sent;
  ok.set_column("Signal", std::vector<double>{1.0, 2.0});
  EXPECT_NO_THROW(_validate_executor_output(ok, sent, kInputs, "Signal"));
}

// The name becomes the test case's name through the lambda given to INSTANTIATE_TEST_SUITE_P; the
// message is compared character for character.
struct BadOutput {
  const char* name;
  DataTable result;
  const char* message;
};

class ValidateExecutorOutputErrors : public ::testing::TestWithParam<BadOutput> {};

TEST_P(ValidateExecutorOutputErrors, NamesTheFault) {
  const DataTable sent = DataTable::from_numeric_columns({{"Length", {1.0, 2.0}}, {"Angle", {3.0, 4.0}}});
  try {
    _validate_executor_output(GetParam().result, sent, kInputs, "Signal");
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    // Only InvalidArgument is caught; any other exception type escapes and fails the case.
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// The outcome check is case-sensitive ("signal" is not "Signal"), all missing inputs are listed
// together, and a row count of 3 against 2 sent is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateExecutorOutputErrors,
    ::testing::Values(
        BadOutput{"NoOutcome", DataTable::from_numeric_columns({{"Length", {1.0}}, {"Angle", {2.0}}, {"signal", {3.0}}}),
                  "Executor Output Error: The solver failed to return the outcome column 'Signal'. Returned columns "
                  "were: ['Length', 'Angle', 'signal']"},
        BadOutput{"DroppedInputs", DataTable::from_numeric_columns({{"Signal", {1.0, 2.0}}}),
                  "Executor Output Error: The solver dropped required input columns: ['Length', 'Angle']. The "
                  "Executor must return both inputs and outcomes."},
        BadOutput{"RowMismatch",
                  DataTable::from_numeric_columns({{"Length", {1.0, 2.0, 3.0}}, {"Angle", {1.0, 2.0, 3.0}}, {"Signal", {1.0, 2.0, 3.0}}}),
                  "Executor Output Error: Row mismatch! We sent 2 samples, but the solver returned 3 rows."}),
    [](const auto& info) { return std::string(info.param.name); });

// With data that pass every diagnostic, iteration 1 converges before any batch is proposed, so the
// executor is never called and the summary shows 0 attempted; the fixed clock gives 0.00 minutes.
TEST(AdaptiveSearch, ResumingWithPassingDataConvergesWithoutSimulating) {
  ScriptedExecutor ex([](const DataTable& t) { return t; });
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(ex, kInputs, "Signal", kRanges,
                                          {.existing_data = passing_data(), .clock = [] { return 100.0; }});
  EXPECT_TRUE(ex.batches.empty());
  EXPECT_EQ(r.n_rows(), 30u);
  EXPECT_THAT(cap.lines(), ElementsAreArray(concat({banner(),
                                                    {"--- Iteration 0: Resuming with 30 existing points ---", "",
                                                     "--- Iteration 1: Diagnostics Check ---", "",
                                                     ">>> CONVERGENCE REACHED! <<<"},
                                                    summary("0.00", 30, 0, 0)})));
}

TEST(AdaptiveSearch, ZeroIterationsEndAfterIterationZero) {
  ScriptedExecutor ex([](const DataTable& t) { return t; });
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(ex, kInputs, "Signal", kRanges,
                                          {.existing_data = passing_data(), .max_iter = 0, .clock = [] { return 0.0; }});
  EXPECT_EQ(r, passing_data());
  EXPECT_THAT(cap.lines(), ElementsAreArray(concat({banner(), {"--- Iteration 0: Resuming with 30 existing points ---"},
                                                    summary("0.00", 30, 0, 0)})));
}

// The ticking clock reads 1 s at the first check, already past a zero-hour limit, so the search
// stops even though the same data would converge; this fixes the time check ahead of the
// convergence check.
TEST(AdaptiveSearch, TimeLimitIsTestedBeforeConvergence) {
  auto ex = analytic();
  console::ConsoleCapture cap;
  (void)run_adaptive_search(ex, kInputs, "Signal", kRanges,
                            {.existing_data = passing_data(), .max_hours = 0.0, .clock = ticking(1.0)});
  EXPECT_THAT(cap.lines(), Contains("[!] TIME LIMIT REACHED (0.0 hrs). Stopping gracefully."));
  EXPECT_THAT(cap.lines(), Not(Contains(">>> CONVERGENCE REACHED! <<<")));
}

TEST(AdaptiveSearch, HalfHourLimitStopsAtTheNextIterationStart) {
  // Readings: start 0, iteration 1 at 1000 s (<= 1800: runs), iteration 2 at
  // 2000 s (stops), summary at 3000 s.
  auto ex = analytic();
  console::ConsoleCapture cap;
  (void)run_adaptive_search(ex, kInputs, "Signal", kRanges,
                            {.existing_data = passing_data(),
                             .n_step = 1,
                             .max_hours = 0.5,
                             .thresholds = {.max_gap_ratio = 0.01},
                             .clock = ticking(1000.0)});
  // The tight gap ratio keeps iteration 1 from converging, so the loop returns to the time check
  // at 2000 s, past the 1800 s limit; the summary reading at 3000 s is 50 minutes.
  const auto lines = cap.lines();
  EXPECT_THAT(lines, Contains("--- Iteration 1: Diagnostics Check ---"));
  EXPECT_THAT(lines, Not(Contains("--- Iteration 2: Diagnostics Check ---")));
  EXPECT_THAT(lines, Contains("[!] TIME LIMIT REACHED (0.5 hrs). Stopping gracefully."));
  EXPECT_THAT(lines, Contains("Total Time:      50.00 minutes"));
}

TEST(AdaptiveSearch, NothingToProposeEndsTheSearchWithTheCleanTable) {
  ScriptedExecutor ex([](const DataTable& t) { return t; });
  DataTable data = passing_data();
  // A text column filled in every row, which the returned table must no longer contain.
  data.set_column("Comment", Cell("x"));
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(ex, kInputs, "Signal", kRanges,
                                          {.existing_data = data, .n_step = 0, .thresholds = {.max_gap_ratio = 0.01}});
  EXPECT_TRUE(ex.batches.empty());
  EXPECT_THAT(cap.lines(), Contains(">> Refinement algorithm converged (no new valid samples needed)."));
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Length", "Angle", "Signal"}));
}

TEST(AdaptiveSearch, BudgetSpentAfterABatchKeepsItsRowsAndExtraColumns) {
  DataTable gapped = passing_data();
  std::vector<bool> keep;
  double gap_lo = 0.0, gap_hi = 100.0;  // the data's largest empty interval of Length
  // Drops every Length strictly between 3 and 7: i = 7 to 19 go, leaving 17 rows, with the gap
  // running from about 2.862 (gap_lo) to about 7.207 (gap_hi).
  for (double l : gapped.numbers("Length")) {
    keep.push_back(l <= 3.0 || l >= 7.0);
    if (l <= 3.0) gap_lo = std::max(gap_lo, l);
    if (l >= 7.0) gap_hi = std::min(gap_hi, l);
  }
  gapped = gapped.filter(keep).reset_labels();
  const std::size_t n0 = gapped.n_rows();

  auto ex = analytic();
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(ex, kInputs, "Signal", kRanges,
                                          {.existing_data = gapped, .n_step = 4, .max_iter = 1, .clock = [] { return 0.0; }});
  const auto lines = cap.lines();
  EXPECT_THAT(lines, Contains(">> Model invalid. Refining design..."));
  EXPECT_THAT(lines, Contains("--- Running Batch 1 (4 points) ---"));
  ASSERT_EQ(r.n_rows(), n0 + 4);
  // New rows carry a Refinement_Reason column; seed rows get it as missing, as the loop below
  // checks.
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Length", "Angle", "Signal", "Refinement_Reason"}));
  for (std::size_t i = 0; i < r.n_rows(); ++i) {
    EXPECT_EQ(r.at(i, "Refinement_Reason").is_missing(), i < n0);
    if (i >= n0) {
      const double l = r.at(i, "Length").as_double();
      // Every new Length must fall inside the removed interval, showing the refinement fills the
      // gap.
      EXPECT_GT(l, gap_lo);
      EXPECT_LT(l, gap_hi);
      EXPECT_DOUBLE_EQ(r.at(i, "Signal").as_double(), simulator(l, r.at(i, "Angle").as_double()));
    }
  }
  // The summary is the last nine lines: 17 + 4 = 21 successful runs, none failed, 4 attempted.
  const auto tail = std::vector<std::string>(lines.end() - 9, lines.end());
  EXPECT_THAT(tail, ElementsAreArray(summary("0.00", n0 + 4, 0, 4)));
}

TEST(AdaptiveSearch, FailedPointGoesToTheGraveyardAndIsAvoided) {
  // The first point of the first batch fails; coverage never passes, so
  // every iteration proposes a batch.
  int calls = 0;
  std::vector<std::pair<double, double>> failed;
  FunctionExecutor ex(
      [&](const SolverRow& r) {
        // Only the very first evaluation fails; returning NaN marks that run as failed so it goes
        // to the graveyard.
        if (calls++ == 0) {
          failed.emplace_back(r["Length"], r["Angle"]);
          return std::nan("");
        }
        return simulator(r["Length"], r["Angle"]);
      },
      "Signal");
  // Wraps the function executor so every batch it receives is recorded.
  ScriptedExecutor recorder([&](const DataTable& t) { return ex.run(t); });
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(
      recorder, kInputs, "Signal", kRanges,
      {.existing_data = passing_data(), .n_step = 3, .max_iter = 3, .thresholds = {.max_gap_ratio = 0.01}});
  // With coverage failing each time, three iterations give three batches.
  ASSERT_EQ(recorder.batches.size(), 3u);
  ASSERT_EQ(failed.size(), 1u);
  const auto lines = cap.lines();
  EXPECT_THAT(lines, Contains(" -> Active Graveyard Tracker: Protecting against 1 known bad regions."));
  EXPECT_THAT(lines, Contains("Failed Runs:     1 (in graveyard)"));
  std::size_t attempted = 0;
  for (const auto& b : recorder.batches) attempted += b.n_rows();
  EXPECT_THAT(lines, Contains("Total Attempted: " + std::to_string(attempted)));
  // Thirty seed rows plus all attempted runs, less the single failure.
  EXPECT_THAT(lines, Contains("Successful Runs: " + std::to_string(30 + attempted - 1)));
  EXPECT_EQ(r.n_rows(), 30 + attempted - 1);
  // The failed point is not among the results.
  for (std::size_t i = 0; i < r.n_rows(); ++i) {
    // Exact comparison holds because the failed coordinates were taken from the same row values
    // the search sent.
    EXPECT_FALSE(r.at(i, "Length").as_double() == failed[0].first && r.at(i, "Angle").as_double() == failed[0].second);
  }
  // Later batches keep their distance. Each strategy filters its candidate
  // pool in coordinates normalised by the pool's range (with the failure);
  // the points it keeps span no more than that pool, so normalised by their
  // own range (with the failure) they lie at least as far away.
  for (std::size_t b = 1; b < recorder.batches.size(); ++b) {
    const auto& batch = recorder.batches[b];
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < batch.n_rows(); ++i) groups[batch.at(i, "Refinement_Reason").as_text()].push_back(i);
    for (const auto& [reason, rows] : groups) {
      // The failed point sits at index 0 of each list, so the distance loop starts at 1.
      std::vector<double> L{failed[0].first}, A{failed[0].second};
      for (auto i : rows) {
        L.push_back(batch.at(i, "Length").as_double());
        A.push_back(batch.at(i, "Angle").as_double());
      }
      auto range = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // A zero range is replaced by 1 to avoid dividing by zero when all values in a group are
        // equal.
        return *hi - *lo > 0 ? *hi - *lo : 1.0;
      };
      const double rl = range(L), ra = range(A);
      for (std::size_t i = 1; i < L.size(); ++i) {
        // Each kept point must lie more than 0.05 from the failure in range-normalised
        // Length–Angle space.
        EXPECT_GT(std::hypot((L[i] - L[0]) / rl, (A[i] - A[0]) / ra), 0.05) << reason;
      }
    }
  }
}

TEST(AdaptiveSearch, ColdStartBelowTenPointsRaisesTheValidationError) {
  auto ex = analytic();
  console::ConsoleCapture cap;
  try {
    (void)run_adaptive_search(ex, kInputs, "Signal", kRanges, {.n_start = 6});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "Too few valid rows remaining (6) after cleaning. Analysis requires at least 10 valid data points.");
  }
  EXPECT_THAT(cap.lines(), Contains("--- Iteration 0: Generating Initial Design (6 points) ---"));
  EXPECT_THAT(cap.lines(), Not(Contains(">>> SEARCH COMPLETE <<<")));
}

TEST(AdaptiveSearch, InitialDesignFailingEntirelyRaisesTheEmptyTableError) {
  // An empty answer passes output validation but leaves nothing after cleaning, which raises the
  // empty-table error.
  ScriptedExecutor ex([](const DataTable&) { return DataTable(); });
  console::ConsoleCapture cap;
  try {
    (void)run_adaptive_search(ex, kInputs, "Signal", kRanges, {.n_start = 12});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Input data is not a valid data table or is empty.");
  }
  ASSERT_EQ(ex.batches.size(), 1u);
  // The executor receives only the input columns, 12 rows for n_start = 12.
  EXPECT_EQ(ex.batches[0].columns(), kInputs);
  EXPECT_EQ(ex.batches[0].n_rows(), 12u);
}

TEST(AdaptiveSearch, MalformedExecutorOutputEndsTheSearchWithoutSummary) {
  // Returning only Length drops an input; that InvalidArgument propagates out of the search and no
  // summary is printed.
  ScriptedExecutor ex([](const DataTable& t) { return t.select({"Length"}); });
  console::ConsoleCapture cap;
  EXPECT_THROW((void)run_adaptive_search(ex, kInputs, "Signal", kRanges, {.n_start = 12}), InvalidArgument);
  EXPECT_THAT(cap.lines(), Not(Contains(">>> SEARCH COMPLETE <<<")));
}

TEST(AdaptiveSearch, CancelFlagStopsAfterTheBatchAndKeepsItsRuns) {
  std::atomic<bool> cancel{false};
  FunctionExecutor ex(
      [&](const SolverRow& r) {
        // The flag is raised during the very first batch; the search only checks it after the
        // batch, so all 12 initial runs are kept and iteration 1 never starts.
        cancel = true;
        return simulator(r["Length"], r["Angle"]);
      },
      "Signal");
  console::ConsoleCapture cap;
  const DataTable r = run_adaptive_search(ex, kInputs, "Signal", kRanges,
                                          {.n_start = 12, .cancel = &cancel, .clock = [] { return 0.0; }});
  EXPECT_EQ(r.n_rows(), 12u);
  const auto lines = cap.lines();
  EXPECT_THAT(lines, Contains("[!] INTERRUPTED. Stopping gracefully."));
  EXPECT_THAT(lines, Not(Contains("--- Iteration 1: Diagnostics Check ---")));
  EXPECT_THAT(std::vector<std::string>(lines.end() - 9, lines.end()), ElementsAreArray(summary("0.00", 12, 0, 12)));
}

class AdaptiveSearchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory per process id, made the working directory because the default file names
    // temp_in.csv and temp_out.csv are relative.
    dir_ = fs::temp_directory_path() / ("tessaron_search_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The previous directory is restored before removal, so the directory being deleted is not the
    // current one.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  fs::path dir_, previous_;
};

TEST_F(AdaptiveSearchCommand, CommandTextRunsAsACLIExecutorWithDefaultPaths) {
  // The header line gets ",Signal" appended and each data row gets 5 + 2·$1 + 0.05·$2; inside the
  // shell script "$1" and "$2" are the input and output paths.
  std::ofstream("solver.sh") << "awk -F, 'NR==1 {print $0 \",Signal\"; next} {print $0 \",\" (5 + 2 * $1 + 0.05 * $2)}' "
                                "\"$1\" > \"$2\"\n";
  console::ConsoleCapture cap;
  const DataTable r =
      run_adaptive_search(std::string("/bin/sh solver.sh {input} {output}"), kInputs, "Signal", kRanges,
                          {.n_start = 12, .max_iter = 0});
  const auto lines = cap.lines();
  // Index 4 is the first line after the four banner lines.
  EXPECT_EQ(lines[4], "   -> Legacy command string detected. Wrapping in CLIExecutor.");
  EXPECT_THAT(lines, Contains("   -> Executing Isolated Process: /bin/sh solver.sh temp_in.csv temp_out.csv"));
  ASSERT_EQ(r.n_rows(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(r.at(i, "Signal").as_double(), simulator(r.at(i, "Length").as_double(), r.at(i, "Angle").as_double()),
                1e-4);
  }
  // The input file is left behind after the run.
  EXPECT_TRUE(fs::exists("temp_in.csv"));
}

// --- SimulationStudy::optimise ----------------------------------------------------------

TEST(StudyOptimise, ColdStartNeedsAnOutcome) {
  SimulationStudy s;
  auto ex = analytic();
  try {
    // No data and no outcome_col given, so a cold start has no outcome to search on.
    s.optimise(ex, kRanges);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "When running optimise() from a cold start, you must provide an 'outcome_col'.");
  }
}

TEST(StudyOptimise, RangeKeysMustMatchTheInputs) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  s.add_data(passing_data(), {.outcome_col = "Signal"});
  auto ex = analytic();
  try {
    // Depth replaces Angle, so the key sets differ.
    s.optimise(ex, {{"Length", {1.0, 10.0}}, {"Depth", {0.0, 1.0}}});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "Variable Mismatch! The keys in your 'ranges' dictionary ['Length', 'Depth'] do not match the "
                 "'input_cols' ['Length', 'Angle'] defined in the SimulationStudy.");
  }
  // The same keys in another order match.
  EXPECT_NO_THROW(s.optimise(ex, {{"Angle", {0.0, 60.0}}, {"Length", {1.0, 10.0}}}, {.max_iter = 0}));
}

TEST(StudyOptimise, ExistingDataSeedTheSearchAndTheResultReplacesThem) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  s.add_data(passing_data(), {.outcome_col = "Signal"});
  (void)s.diagnose();
  ASSERT_FALSE(s.sufficiency_results.empty());
  auto ex = analytic();
  cap.clear();
  s.optimise(ex, kRanges, {.outcome_col = "Signal"});
  const auto lines = cap.lines();
  // Passing the established outcome name produces no note.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Note: Using established outcome"))));
  EXPECT_THAT(lines, Contains("--- Iteration 0: Resuming with 30 existing points ---"));
  EXPECT_EQ(lines.back(), "Data initialized/overwritten. Total rows: 30");
  EXPECT_EQ(s.data.n_rows(), 30u);
  // Replacing the data empties both cached diagnostics and the cleaned table.
  EXPECT_TRUE(s.sufficiency_results.empty());
  EXPECT_TRUE(s.clean_data.empty());
}

TEST(StudyOptimise, AnotherOutcomeNameIsNotedAndIgnored) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  s.add_data(passing_data(), {.outcome_col = "Signal"});
  auto ex = analytic();
  // max_iter of 0 keeps the run short; only the outcome note matters here.
  s.optimise(ex, kRanges, {.outcome_col = "Amplitude", .max_iter = 0});
  EXPECT_THAT(cap.lines(), Contains("Note: Using established outcome 'Signal' (ignoring 'Amplitude')."));
  EXPECT_EQ(s.outcome, "Signal");
}

TEST(StudyOptimise, ColdStartKeepsItsColumnsWhenTheSearchFails) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  auto ex = analytic();
  // Five start points are too few, yet the outcome and inputs set before the search stay on the
  // study while its data remain empty.
  EXPECT_THROW(s.optimise(ex, kRanges, {.outcome_col = "Signal", .n_start = 5}), ValidationError);
  EXPECT_EQ(s.outcome, "Signal");
  EXPECT_EQ(s.inputs, kInputs);
  EXPECT_TRUE(s.data.empty());
}

TEST(StudyOptimise, ColdStartWithAFailedBatchAndNoIterationsCannotIngest) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  ScriptedExecutor ex([](const DataTable&) { return DataTable(); });
  try {
    // The search itself returns after iteration 0 with all 20 default start points failed, and
    // ingesting a table without any input or outcome column then throws.
    s.optimise(ex, kRanges, {.outcome_col = "Signal", .max_iter = 0});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "New data is missing required columns: ['Length', 'Angle', 'Signal']");
  }
  EXPECT_THAT(cap.lines(), Contains("Failed Runs:     20 (in graveyard)"));
}

TEST(StudyOptimise, ColdStartRunsTheInitialDesignAndIngestsIt) {
  SimulationStudy s;
  console::ConsoleCapture cap;
  auto ex = analytic();
  s.optimise(ex, kRanges, {.outcome_col = "Signal", .max_iter = 3});
  EXPECT_THAT(cap.lines(), Contains("--- Iteration 0: Generating Initial Design (20 points) ---"));
  // At least 20 rows, since the three iterations may add batches after the 20-point initial
  // design.
  EXPECT_GE(s.data.n_rows(), 20u);
  EXPECT_EQ(s.data.columns(), (std::vector<std::string>{"Length", "Angle", "Signal"}));
  EXPECT_FALSE(s.diagnose().empty());
}

}  // namespace
}  // namespace tessaron::adaptive
