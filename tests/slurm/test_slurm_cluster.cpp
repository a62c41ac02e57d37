// The Slurm executor against a real one-node Slurm started for this
// program (tests/support/slurm_cluster.hpp): a batch with failing tasks that
// are retried once and then come back as missing outcomes, a cancelled
// array that leaves no job behind, and an adaptive search of three
// iterations through the command-line tool. When the cluster cannot start,
// every test fails with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/runs/point_runs.hpp"
#include "tessaron/runs/process.hpp"
#include "tessaron/runs/slurm_executor.hpp"
#include "tests/support/slurm_cluster.hpp"

namespace tessaron::executors {

// gtest finds this overload by argument-dependent lookup in the type's namespace and uses it to
// print each failure as {row, "reason"} when EXPECT_EQ on failure vectors does not match.
void PrintTo(const PointFailure& f, std::ostream* os) { *os << "{" << f.row << ", \"" << f.reason << "\"}"; }

namespace {

namespace fs = std::filesystem;
using tessaron::testing::SingleNodeSlurm;
using ::testing::HasSubstr;

// Two levels above the test data folder, then examples/solver, which holds the flaw_solver.py that
// the adaptive search test runs.
const fs::path kSolverDir = fs::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "solver";

// Reads a whole file into a string; a file that cannot be opened gives an empty string, which the
// process checks below treat as no match.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cluster is started once per suite and shared by every test, while each test gets its own
// work folder under the cluster's folder.
class SlurmCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<SingleNodeSlurm>();
    // start() returns an error message, empty on success; it is stored rather than asserted here
    // so that each test's SetUp fails with the reason.
    start_error_ = cluster_->start();
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    // An ASSERT in SetUp keeps the test body from running when the cluster did not start.
    ASSERT_EQ(start_error_, "") << "the Slurm tests need a running single-node cluster";
    // Shared with the compute node: the node is this machine.
    dir_ =
        cluster_->folder() / ("work-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  // Checked after every test, so any test whose jobs remain in the queue is flagged, not just the
  // cancellation test.
  void TearDown() override { EXPECT_EQ(SingleNodeSlurm::queue(), "") << "jobs left behind"; }

  // The file is not made executable, so every command runs it through /bin/sh explicitly.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    return p.string();
  }
  // retries = 1 gives each point two attempts in all, matching the "attempt 2 of 2" message;
  // results land under dir_/runs.
  SlurmOptions options() const {
    return {.outcome_col = "Signal",
            .max_simultaneous = 2,
            .retries = 1,
            .work_dir = dir_ / "runs",
            .poll_seconds = 0.5,
            .exit_file_grace_seconds = 5.0};
  }
  // Rows 2 and 5 hold Length 3 and 6, the two points the failing solver rejects.
  static DataTable eight_points() {
    DataTable t;
    t.set_column("Length", std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
    t.set_column("Angle", std::vector<double>{0, 10, 20, 30, 40, 50, 60, 5});
    return t;
  }

  // static inline so that one cluster outlives individual tests and is shared across the whole
  // suite.
  static inline std::unique_ptr<SingleNodeSlurm> cluster_;
  static inline std::string start_error_;
  fs::path dir_;
};

TEST_F(SlurmCluster, EightPointsWithTwoFailingTasksRetriedOnceThenMissing) {
  // Lengths 3 and 6 always fail; every attempt leaves a mark in its folder.
  const auto solver = script("solver.sh",
                             "echo attempt >> attempts.txt\n"
                             "case $1 in 3.0|6.0) echo \"no convergence at $1\" >&2; exit 2;; esac\n"
                             "sleep 0.2\n"
                             "awk \"BEGIN{print 10 * $1 + $2}\"\n");
  const std::string command = "/bin/sh " + solver + " {Length} {Angle}";
  SlurmExecutor ex(command, options());
  // Collects every progress report so the counts can be checked after the run.
  std::vector<BatchProgress> seen;
  ex.set_progress_callback([&](const BatchProgress& p) { seen.push_back(p); });
  const console::ConsoleCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const DataTable out = ex.run(eight_points());
  const double slurm_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_EQ(out.n_rows(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const double length = out.column("Length")[i].as_double();
    // Exact comparison is fine here because the lengths are small integers stored as doubles.
    if (length == 3 || length == 6) {
      EXPECT_TRUE(out.column("Signal")[i].is_missing()) << i;
    } else {
      EXPECT_DOUBLE_EQ(out.column("Signal")[i].as_double(), 10 * length + out.column("Angle")[i].as_double()) << i;
    }
  }
  // Rows are zero-based, so Length 3 is row 2 and Length 6 is row 5; the reason quotes the
  // solver's stderr line.
  const std::vector<PointFailure> expected = {{2, "exit code 2 (no convergence at 3.0)"},
                                              {5, "exit code 2 (no convergence at 6.0)"}};
  EXPECT_EQ(ex.last_failures(), expected);
  // Two attempts for the failing points, one for the others.
  for (const auto& entry : fs::directory_iterator(dir_ / "runs")) {
    for (std::size_t i = 0; i < 8; ++i) {
      const std::string marks = slurp(entry.path() / ("point-" + std::to_string(i)) / "attempts.txt");
      EXPECT_EQ(marks, (i == 2 || i == 5) ? "attempt\nattempt\n" : "attempt\n") << i;
    }
  }
  EXPECT_THAT(capture.text(), HasSubstr("   -> Retrying 2 failed tasks (attempt 2 of 2).\n"));
  EXPECT_THAT(capture.text(), HasSubstr("   -> 6 of 8 points succeeded, 2 failed.\n"));
  ASSERT_FALSE(seen.empty());
  // Every report must account for all 8 points across its four states.
  for (const auto& p : seen) EXPECT_EQ(p.pending + p.running + p.done + p.failed, 8u);
  // At least one report must have caught tasks while they ran.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const BatchProgress& p) { return p.running > 0; }));
  EXPECT_EQ(seen.back(), (BatchProgress{.total = 8, .pending = 0, .running = 0, .done = 6, .failed = 2}));

  // The same batch on this machine, two at a time, for comparison.
  PointExecutor local(command, {.outcome_col = "Signal", .parallel = 2, .work_dir = dir_ / "local"});
  const auto local_start = std::chrono::steady_clock::now();
  const DataTable local_out = local.run(eight_points());
  const double local_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - local_start).count();
  // The local executor must report the same failures, rows and reasons, as Slurm.
  EXPECT_EQ(local.last_failures(), expected);
  std::cout << "8-point batch: " << slurm_seconds << " s through Slurm (2 at once, failures retried once), "
            << local_seconds << " s locally with parallel 2\n";
}

TEST_F(SlurmCluster, ACancelledArrayLeavesNoJobBehind) {
  // Each solver appends its shell pid to a shared file and then sleeps 120 s, far longer than the
  // run is allowed to take.
  const auto solver = script("slow.sh", "echo $$ >> " + (dir_ / "pids").string() + "\nsleep 120\n");
  SlurmExecutor ex("/bin/sh " + solver + " {Length}", options());
  std::atomic<bool> cancel{false};
  ex.set_cancel_flag(&cancel);
  // Cancel as soon as tasks run, as Ctrl-C would.
  ex.set_progress_callback([&](const BatchProgress& p) {
    // Raises the flag at the first report that shows running tasks.
    if (p.running > 0) cancel = true;
  });
  const console::ConsoleCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const DataTable out = ex.run(eight_points());
  // Staying under 90 s, below the 120 s sleep, shows the tasks were stopped rather than left to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
  // A cancelled run returns an empty table with no rows and no columns.
  EXPECT_EQ(out.n_rows(), 0u);
  EXPECT_EQ(out.n_cols(), 0u);
  EXPECT_THAT(capture.text(), HasSubstr("cancelled."));
  EXPECT_EQ(SingleNodeSlurm::queue(), "");
  // The solvers that had started are gone with their tasks.
  std::istringstream pids(slurp(dir_ / "pids"));
  for (pid_t p; pids >> p;) {
    bool gone = false;
    // Polls each pid up to 100 times at 100 ms, giving a process about 10 s to disappear.
    for (int i = 0; i < 100 && !gone; ++i) {
      // kill with signal 0 only tests whether the pid exists; a zombie still exists but shows
      // state Z after the closing parenthesis in /proc stat, so it also counts as gone.
      gone = ::kill(p, 0) != 0 || slurp("/proc/" + std::to_string(p) + "/stat").find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "solver " << p << " still runs";
  }
}

TEST_F(SlurmCluster, ATaskOverItsTimeOutFailsWithTheReasonAndItsHelpersStop) {
  // A background sleep records its pid in the point folder while the foreground sleep hangs; the
  // timeout must stop both processes.
  const auto solver = script("hang.sh", "sleep 300 &\necho $! > helper.pid\nsleep 300\n");
  auto o = options();
  // With no retries and a 1 s limit, the single attempt times out well before either sleep ends.
  o.retries = 0;
  o.timeout_seconds = 1.0;
  SlurmExecutor ex("/bin/sh " + solver + " {Length}", o);
  DataTable one;
  one.set_column("Length", std::vector<double>{1});
  const auto start = std::chrono::steady_clock::now();
  const DataTable out = ex.run(one);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(out.n_rows(), 1u);
  EXPECT_TRUE(out.column("Signal")[0].is_missing());
  EXPECT_EQ(ex.last_failures(), (std::vector<PointFailure>{{0, "timed out after 1.0 s"}}));
  for (const auto& entry : fs::directory_iterator(dir_ / "runs")) {
    // The helper's pid is read from the folder of the only point, point-0.
    const pid_t helper = std::stoi(slurp(entry.path() / "point-0" / "helper.pid"));
    EXPECT_TRUE(::kill(helper, 0) != 0 ||
                slurp("/proc/" + std::to_string(helper) + "/stat").find(") Z") != std::string::npos);
  }
}

TEST_F(SlurmCluster, AdaptiveSearchOfThreeIterationsThroughTheCommandLineTool) {
  // An unreachable gap ratio keeps the search refining for all three
  // iterations; the example solver answers one point per task.
  const std::string args =
      "optimise --slurm --parallel 2 --poll 0.5 --retries 0 --partition test --time-limit 5 --cpus-per-task 1"
      " --sbatch-args '--comment=\"tessaron test\" --nice=0'"
      " --command \"/usr/bin/python3 '" +
      (kSolverDir / "flaw_solver.py").string() +
      "' {input} {output}\""
      " --var Length=1:10 --var Angle=0:45 --outcome Signal"
      " --n-start 10 --n-step 2 --max-iter 3 --max-gap-ratio 0.001 -o final.csv";
  const std::string cmd =
      "cd '" + dir_.string() + "' && '" + TESSARON_CLI_PATH + "' " + args + " >stdout.txt 2>stderr.txt";
  // std::system returns a wait status, so it is decoded with WIFEXITED and WEXITSTATUS rather than
  // compared directly.
  const int raw = std::system(cmd.c_str());
  const std::string out = slurp(dir_ / "stdout.txt"), err = slurp(dir_ / "stderr.txt");
  // On failure the captured stdout and stderr are printed to explain why.
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << out << err;
  for (const char* line :
       {"--- Iteration 0: Generating Initial Design (10 points) ---", "--- Running Batch 1 (", "--- Running Batch 2 (",
        "--- Running Batch 3 (", "   -> Submitted job array ", ">>> SEARCH COMPLETE <<<"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // The progress lines go to stderr, and both the first report (all 10 pending) and the last (all
  // 10 done) must appear.
  EXPECT_THAT(err, HasSubstr("Runs: 0 done, 0 failed, 0 running, 10 pending (of 10)"));
  EXPECT_THAT(err, HasSubstr("Runs: 10 done, 0 failed, 0 running, 0 pending (of 10)"));
  const DataTable final_runs = read_csv(dir_ / "final.csv");
  EXPECT_GE(final_runs.n_rows(), 14u);  // 10 + at least 2 per batch
  for (std::size_t i = 0; i < final_runs.n_rows(); ++i) {
    const double l = final_runs.column("Length")[i].as_double(), a = final_runs.column("Angle")[i].as_double();
    // Each row must match the solver's formula; for example, Length 1 and Angle 0 give 4 * 1 * 1 =
    // 4.
    EXPECT_NEAR(final_runs.column("Signal")[i].as_double(),
                4.0 * std::pow(l, 1.1) * std::pow(std::cos(a * M_PI / 180.0), 1.5), 1e-5);
  }
}

}  // namespace
}  // namespace tessaron::executors
