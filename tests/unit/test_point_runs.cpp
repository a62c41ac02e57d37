// Per-point solver runs on this machine, against real child processes
// (small /bin/sh solvers written per test): placeholders filled word by
// word, answers read from a file or standard output, failures that stay
// with their point, time-outs that stop a whole process group, the limit
// on runs at once, cancellation and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/runs/point_runs.hpp"

namespace tessaron::executors {

// GoogleTest finds this printer by argument-dependent lookup because it sits in PointFailure's
// namespace. A failed comparison of failure lists then prints each entry as {row, "reason"} rather
// than raw bytes.
void PrintTo(const PointFailure& f, std::ostream* os) { *os << "{" << f.row << ", \"" << f.reason << "\"}"; }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own empty folder under the temp directory, named from the process id and the
// test name. Test processes running side by side, and tests within one process, therefore never
// share solver scripts, count files or run folders.
class PointRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaron_points_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing the folder first removes anything left by an earlier run that crashed with the same
    // process id and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The script is written with a shebang line but is never made executable. That is why every
  // command template below starts the solver as "/bin/sh <script>".
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    return p.string();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Angle is always ten times Length, so {1.5, 2.25} gives Angle 15 and 22.5. The expected sums in
  // the first test are built from these values.
  static DataTable lengths(const std::vector<double>& values) {
    DataTable t;
    t.set_column("Length", values);
    std::vector<double> angles;
    for (double v : values) angles.push_back(v * 10.0);
    t.set_column("Angle", angles);
    return t;
  }
  // Every run's working folders go under dir_/runs. The template-error test relies on that path to
  // show nothing was created.
  PointExecutorOptions options(std::int64_t parallel = 1) const {
    return {.outcome_col = "Signal", .parallel = parallel, .work_dir = dir_ / "runs"};
  }

  fs::path dir_;
};

TEST_F(PointRuns, ValuesFillTheirOwnWordAndTheOutcomeComesFromStandardOutput) {
  // The solver prints its arguments' count and 2 * Length + Angle: a value
  // is one argument, whatever it holds.
  const auto s = script("sum.sh", "echo \"progress chatter\"\nawk \"BEGIN{print $# * 1000 + 2 * $2 + $3}\"\n");
  DataTable batch = lengths({1.5, 2.25});
  // Both texts would become several words if the executor handed the command to a shell or split
  // values on spaces or semicolons. The count of arguments in the answer would then no longer be
  // 3.
  batch.set_column("Refinement_Reason", std::vector<Cell>{Cell("gap; rm -rf /"), Cell("two words")});
  // Each placeholder fills exactly one argv word, so the solver sees $1 = reason, $2 = Length and
  // $3 = Angle.
  PointExecutor ex("/bin/sh " + s + " {Refinement_Reason} {Length} {Angle}", options());
  const DataTable out = ex.run(batch);
  ASSERT_EQ(out.n_rows(), 2u);
  // The batch columns keep their order, and the outcome column is appended last.
  EXPECT_THAT(out.columns(), ElementsAre("Length", "Angle", "Refinement_Reason", "Signal"));
  // Tracing row 0: $# = 3 gives 3000, 2 * 1.5 = 3 and Angle = 15, so the sum is 3018. The
  // "progress chatter" line printed before the number does not stop the outcome being read.
  EXPECT_DOUBLE_EQ(out.column("Signal")[0].as_double(), 3000 + 3.0 + 15.0);
  EXPECT_DOUBLE_EQ(out.column("Signal")[1].as_double(), 3000 + 4.5 + 22.5);
  EXPECT_TRUE(ex.last_failures().empty());
}

TEST_F(PointRuns, OutputFileAnswerAndOneRowInputPerPointInItsOwnFolder) {
  // Reads the one-row input, checks it runs in its point folder, answers
  // Length * 3 in output.csv.
  const auto s = script("solver.sh",
                        "test \"$(pwd)/input.csv\" = \"$1\" || exit 9\n"
                        "test $(wc -l < \"$1\") -eq 2 || exit 8\n"
                        "L=$(tail -n 1 \"$1\" | cut -d, -f1)\n"
                        "printf 'Signal,Note\\n%s,ok\\n' $(awk \"BEGIN{print $L * 3}\") > \"$2\"\n");
  // Two runs at once over three points, so the third point starts only after a slot frees up.
  PointExecutor ex("/bin/sh " + s + " {input} {output}", options(2));
  const DataTable out = ex.run(lengths({1, 2, 4}));
  ASSERT_EQ(out.n_rows(), 3u);
  // The extra Note column in output.csv is not carried into the result; only the outcome column
  // is.
  EXPECT_THAT(out.columns(), ElementsAre("Length", "Angle", "Signal"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(out.column("Signal")[i].as_double(), 3.0 * out.column("Length")[i].as_double()) << i;
  }
}

// Each point fails in its own way (chosen by its Length); the others keep
// their outcome and every failure names its reason.
TEST_F(PointRuns, EachFailureBecomesAMissingOutcomeWithItsReason) {
  // The case patterns compare text such as "1.0". They match only because a whole double Length is
  // written with its ".0" (see the PlaceholderText test). The default branch answers Length * 11,
  // so 9.0 gives 99.
  const auto s = script("moody.sh",
                        "case $1 in\n"
                        "  1.0) echo 'mesh did not converge' >&2; exit 3;;\n"
                        "  2.0) sleep 30;;\n"
                        "  3.0) printf 'Signal\\nabc\\n' > \"$2\";;\n"
                        "  4.0) : ;;\n"
                        "  5.0) printf 'Signal,Other\\n,1\\n' > \"$2\";;\n"
                        "  6.0) printf 'Signal\\n1\\n2\\n' > \"$2\";;\n"
                        "  7.0) printf 'Other\\n1\\n' > \"$2\";;\n"
                        "  8.0) kill -9 $$;;\n"
                        "  *) printf 'Signal\\n%s\\n' $(awk \"BEGIN{print $1 * 11}\") > \"$2\";;\n"
                        "esac\n");
  auto o = options(3);
  // The one-second limit stops the point that sleeps 30 s. The 20 s bound further down shows it
  // was not waited out.
  o.timeout_seconds = 1.0;
  PointExecutor ex("/bin/sh " + s + " {Length} {output}", o);
  // Console output is captured so the per-point and summary messages can be checked.
  const console::ConsoleCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const DataTable out = ex.run(lengths({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(out.n_rows(), 9u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(out.column("Signal")[i].is_missing()) << i;
  EXPECT_DOUBLE_EQ(out.column("Signal")[8].as_double(), 99.0);
  // Failures are listed by 0-based row in batch order, even though three points run at once and
  // finish in any order. Each reason names its own case: exit code with standard error, time-out,
  // non-number, no file, empty cell, wrong row count, missing column, or signal.
  const std::vector<PointFailure> expected = {
      {0, "exit code 3 (mesh did not converge)"},
      {1, "timed out after 1.0 s"},
      {2, "the output's 'Signal' is not a number: 'abc'"},
      {3, "the solver wrote no output file"},
      {4, "the solver left the output's 'Signal' empty"},
      {5, "the output file has 2 rows instead of 1"},
      {6, "the output file has no column 'Signal' (columns: ['Other'])"},
      {7, "killed by signal 9"},
  };
  EXPECT_EQ(ex.last_failures(), expected);
  EXPECT_THAT(capture.text(), HasSubstr("   -> Point 0 FAILED: exit code 3 (mesh did not converge) (files in "));
  EXPECT_THAT(capture.text(), HasSubstr("   -> 1 of 9 points succeeded, 8 failed.\n"));
}

TEST_F(PointRuns, GarbageOnStandardOutputIsAFailure) {
  const auto s =
      script("say.sh", "case $1 in 1.0) echo 12.5;; 2.0) echo 'nan';; 3.0) echo '1e999';; *) echo 'Error!';; esac\n");
  PointExecutor ex("/bin/sh " + s + " {Length}", options(2));
  const DataTable out = ex.run(lengths({1, 2, 3, 4}));
  EXPECT_DOUBLE_EQ(out.column("Signal")[0].as_double(), 12.5);
  const std::vector<PointFailure> expected = {{1, "the printed outcome is not a number: 'nan'"},
                                              {2, "the printed outcome is not a finite number: inf"},
                                              {3, "the printed outcome is not a number: 'Error!'"}};
  EXPECT_EQ(ex.last_failures(), expected);
}

// Each run creates a file named by its process id, records how many such files exist, holds for a
// second and then deletes its file. The largest recorded count is the most runs that were alive at
// once.
TEST_F(PointRuns, NeverMoreThanParallelRunsAtOnce) {
  const fs::path live = dir_ / "live";
  fs::create_directories(live);
  const auto s =
      script("count.sh", "touch " + live.string() + "/$$\nls " + live.string() + " | wc -l >> " +
                             (dir_ / "counts").string() + "\nsleep 1\nrm " + live.string() + "/$$\necho 1\n");
  // With no placeholders and no {output}, each run's outcome is the "1" it prints.
  PointExecutor ex("/bin/sh " + s, options(2));
  const DataTable out = ex.run(lengths({1, 2, 3, 4}));
  EXPECT_TRUE(ex.last_failures().empty());
  std::istringstream counts(slurp(dir_ / "counts"));
  int most = 0, seen = 0;
  for (int c; counts >> c; ++seen) most = std::max(most, c);
  // Four counts show every point ran. A maximum of exactly 2 shows runs did overlap but never
  // exceeded the limit.
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(most, 2);
}

// Reads the state field, the third one in /proc/<pid>/stat. A missing entry means the process was
// reaped; state "Z" means it was killed and awaits reaping.
bool process_gone(pid_t pid) {
  // A process killed but not yet reaped by its new parent is a zombie: gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

TEST_F(PointRuns, ATimeOutStopsTheSolversWholeProcessGroup) {
  // The solver leaves a helper behind, as meshers and MPI launchers do.
  const auto s = script("helper.sh", "sleep 60 &\necho $! > " + (dir_ / "helper.pid").string() + "\nsleep 60\n");
  auto o = options();
  o.timeout_seconds = 2.0;
  PointExecutor ex("/bin/sh " + s, o);
  const DataTable out = ex.run(lengths({1}));
  ASSERT_EQ(ex.last_failures().size(), 1u);
  const pid_t helper = std::stoi(slurp(dir_ / "helper.pid"));
  // Reaping by the helper's new parent happens after run returns. The test therefore polls for up
  // to 100 × 20 ms = 2 s before judging.
  for (int i = 0; i < 100 && !process_gone(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_gone(helper));
}

TEST_F(PointRuns, CancelStopsEveryRunAndReturnsAnEmptyTable) {
  const auto s = script("slow.sh", "echo $$ >> " + (dir_ / "pids").string() + "\nsleep 60\n");
  PointExecutor ex("/bin/sh " + s, options(2));
  std::atomic<bool> cancel{false};
  ex.set_cancel_flag(&cancel);
  // The flag is raised 1.5 s in, while the first two runs are still in their 60 s sleep.
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const DataTable out = ex.run(lengths({1, 2, 3, 4}));
  raiser.join();
  // Finishing in under 15 s shows the sleeping solvers were stopped rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A cancelled batch returns a table with no rows and no columns, not a partial result.
  EXPECT_EQ(out.n_rows(), 0u);
  EXPECT_EQ(out.n_cols(), 0u);
  std::istringstream pids(slurp(dir_ / "pids"));
  int started = 0;
  for (pid_t p; pids >> p; ++started) EXPECT_TRUE(process_gone(p)) << p;
  // With a limit of two and both runs blocked in sleep, the last two points never get a slot
  // before cancellation.
  EXPECT_LE(started, 2);  // the other two never started
}

TEST_F(PointRuns, ProgressCountsAlwaysAddUpAndEndWithEveryPointSettled) {
  // The 0.1 s pause keeps runs in the running state long enough to be reported. Length 2.0 exits 1
  // and becomes the one failure; every other point prints its own Length as its outcome.
  const auto s = script("p.sh", "sleep 0.1; case $1 in 2.0) exit 1;; *) echo $1;; esac\n");
  PointExecutor ex("/bin/sh " + s + " {Length}", options(2));
  std::vector<BatchProgress> seen;
  ex.set_progress_callback([&](const BatchProgress& p) { seen.push_back(p); });
  (void)ex.run(lengths({1, 2, 3, 4, 5}));
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) {
    EXPECT_EQ(p.total, 5u);
    EXPECT_EQ(p.pending + p.running + p.done + p.failed, 5u);
    EXPECT_LE(p.running, 2u);
  }
  // The first report comes once both slots are filled: 5 - 2 = 3 pending.
  EXPECT_EQ(seen.front().pending, 3u);
  EXPECT_EQ(seen.front().running, 2u);
  EXPECT_EQ(seen.back(), (BatchProgress{.total = 5, .pending = 0, .running = 0, .done = 4, .failed = 1}));
}

TEST_F(PointRuns, TemplateErrorsReachTheCallerBeforeAnythingIsWritten) {
  // Returns the text of the InvalidArgument thrown while constructing or running the executor, or
  // "no error".
  const auto capture_error = [&](const std::string& command) {
    try {
      PointExecutor ex(command, options());
      (void)ex.run(lengths({1}));
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(capture_error("solver {Lenght}"),
            "Unknown placeholder '{Lenght}' in the command template: only {input}, {output} and the batch columns "
            "['Length', 'Angle'] are filled (write a literal brace as {{ or }}).");
  // The template is split into words with shell-like quoting, so an unclosed quote is an error.
  EXPECT_THAT(capture_error("solver 'open"), HasSubstr("No closing quotation"));
  EXPECT_EQ(capture_error("  "), "The command template names no program.");
  // The three malformed templates are rejected before any run folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "runs"));
  // A program that cannot be started is reported with the operating system's reason.
  EXPECT_EQ(capture_error("/no/such/solver {Length}"),
            "Cannot start the solver program '/no/such/solver': No such file or directory");
}

TEST(PointExecutorOptionsCheck, NamesTheFieldOutOfRange) {
  const auto error = [](PointExecutorOptions o) {
    try {
      o.validate();
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("valid");
  };
  // Only outcome_col has no usable default; every other field defaults to a valid value.
  EXPECT_EQ(error({.outcome_col = "S"}), "valid");
  EXPECT_EQ(error({.outcome_col = ""}), "outcome_col must name the outcome column the solver fills");
  EXPECT_EQ(error({.outcome_col = "S", .parallel = 0}), "parallel must be at least 1, got 0");
  EXPECT_EQ(error({.outcome_col = "S", .timeout_seconds = -1.0}),
            "timeout_seconds must be a positive number, got -1.0");
}

// Doubles are written in the shortest form that reads back exactly. Whole doubles keep ".0"
// (45.0), which tells them apart from integer cells (7). Texts pass through with their quotes
// because each value is already a single argv word. A missing cell becomes "nan".
TEST(PlaceholderText, NumbersInTheirShortestExactFormTextsUnchanged) {
  EXPECT_EQ(placeholder_text(Cell(0.1)), "0.1");
  EXPECT_EQ(placeholder_text(Cell(45.0)), "45.0");
  EXPECT_EQ(placeholder_text(Cell(7)), "7");
  EXPECT_EQ(placeholder_text(Cell(1e-05)), "1e-05");
  EXPECT_EQ(placeholder_text(Cell("a 'b'")), "a 'b'");
  EXPECT_EQ(placeholder_text(Cell::missing()), "nan");
}

}  // namespace
}  // namespace tessaron::executors
