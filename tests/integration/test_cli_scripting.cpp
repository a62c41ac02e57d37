// `tessaron linear` and `tessaron optimise` end to end: real CSV files, the
// example solver script and small /bin/sh solvers, exit statuses, one-line
// errors, and Ctrl-C during a hanging solver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "tessaron/data/csv.hpp"
#include "tests/support/cli_harness.hpp"

// Drives `tessaron linear` and `tessaron optimise` as real processes on real CSV files and checks
// exit statuses, console text, written tables and one-line errors. Solvers range from the example
// Python script to throwaway /bin/sh scripts written into the fixture folder, so each test
// controls exactly what the solver does and can compare the kept rows with a known formula. The
// fixture adds path quoting and a fixed pair of exchange files. The last test starts the binary
// directly with posix_spawn, passing this environment, so it can send SIGINT while a solver hangs
// and inspect the exit status.
extern char** environ;

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tessaron::testing::CliRun;

const fs::path kExample = tessaron::testing::kExampleData;
// The example solver lives in a solver folder two levels above the example data file.
const fs::path kSolver = kExample.parent_path().parent_path() / "solver" / "flaw_solver.py";

// Gives the signal the example solver is expected to write: 4 times Length to the power 1.1, times
// the cosine of Angle in degrees to the power 1.5; for example Length 1 and Angle 0 give 4.0.
double crack_signal(double length, double angle) {
  return 4.0 * std::pow(length, 1.1) * std::pow(std::cos(angle * std::numbers::pi / 180.0), 1.5);
}

class CliScripting : public tessaron::testing::CliTest {
 protected:
  // Wraps a path in single quotes so paths with spaces stay one word when the CLI splits the
  // command template.
  std::string q(const fs::path& p) const { return "'" + p.string() + "'"; }
  // Fixes the whole-batch exchange files inside dir_, so the script solvers can be pointed at
  // known paths.
  std::string exchange() const {
    return " --exchange-in " + q(dir_ / "in.csv") + " --exchange-out " + q(dir_ / "out.csv");
  }
};

// The linear fit is checked against an independent Eigen least-squares solve, to 1e-9, and so is
// its residual scale.
TEST_F(CliScripting, LinearAnalysisOfTheExampleData) {
  const CliRun r = run("linear " + q(kExample) + " --outcome Signal --poi Length --threshold 10 --nboot 50 --jobs 2" +
                       " --json " + q(dir_ / "r.json") + " --save-plots " + q(dir_ / "run1"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The protocol lines are matched as one block, so their order and line breaks are part of the
  // check.
  EXPECT_THAT(r.out, HasSubstr("Validation passed. 200 valid rows ready.\n"
                               "--- Starting Linear a-hat vs a Analysis (PoI: Length) ---\n"
                               "Running Bootstrap (50 iterations) to establish classical confidence bounds...\n"));
  EXPECT_THAT(r.out, HasSubstr("--- Linear Analysis Complete ---\n"));
  EXPECT_THAT(r.out, HasSubstr("  Line           : signal = "));
  EXPECT_TRUE(fs::exists(dir_ / "run1_linear_signal.png"));
  EXPECT_TRUE(fs::exists(dir_ / "run1_linear_pod.png"));

  const auto j = nlohmann::json::parse(slurp(dir_ / "r.json"));
  ASSERT_EQ(j["X_eval"].size(), 100u);
  // The line against an independent least-squares solve.
  const DataTable df = read_csv(kExample);
  const auto L = df.numbers("Length"), S = df.numbers("Signal");
  // A column of ones next to Length gives the design matrix for intercept plus slope.
  Eigen::MatrixXd A(static_cast<Eigen::Index>(L.size()), 2);
  Eigen::VectorXd b(static_cast<Eigen::Index>(L.size()));
  for (std::size_t i = 0; i < L.size(); ++i) {
    A(static_cast<Eigen::Index>(i), 0) = 1.0;
    A(static_cast<Eigen::Index>(i), 1) = L[i];
    b(static_cast<Eigen::Index>(i)) = S[i];
  }
  const Eigen::VectorXd beta = A.householderQr().solve(b);
  EXPECT_NEAR(j["model"]["intercept"].get<double>(), beta(0), 1e-9);
  EXPECT_NEAR(j["model"]["slope"].get<double>(), beta(1), 1e-9);
  // tau is the residual standard deviation with n minus 2 degrees of freedom, one for each fitted
  // coefficient; with 200 rows it divides the residual sum of squares by 198.
  const double tau = std::sqrt((A * beta - b).squaredNorm() / (static_cast<double>(L.size()) - 2.0));
  EXPECT_NEAR(j["tau"].get<double>(), tau, 1e-9);
  EXPECT_EQ(j["curves"]["ci_lower"].size(), 100u);
}

TEST_F(CliScripting, LinearLogOfANonPositiveValueIsAOneLineError) {
  // The first row has Length 0, so --xlog must refuse the data rather than take log(0).
  const fs::path data = write("zero.csv", "Length,Signal\n0,1\n1,2\n2,3\n3,4\n4,5\n5,6\n6,7\n7,8\n8,9\n9,10\n");
  const CliRun r = run("linear " + q(data) + " --outcome Signal --poi Length --threshold 5 --xlog --nboot 10");
  EXPECT_EQ(r.status, 2);
  // The whole of standard error is compared, so the message and its single line ending are both
  // fixed.
  EXPECT_EQ(r.err, "error: Cannot take the logarithm of the PoI values (xlog): 0.0 is not positive.\n");
}

// Starts from 20 design points with no existing data, adds 5 points per step for at most 2
// iterations, and checks that every kept row carries the example solver's formula.
TEST_F(CliScripting, OptimiseDrivesTheExampleSolverFromAColdStart) {
  const fs::path final_csv = dir_ / "final.csv";
  const CliRun r = run("optimise --command \"/usr/bin/python3 " + q(kSolver) +
                       " {input} {output}\" --var Length=0.5:10 --var Angle=0:60 --outcome Signal --n-start 20" +
                       " --n-step 5 --max-iter 2" + exchange() + " -o " + q(final_csv));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("      STARTING ADAPTIVE OPTIMIZATION\n"));
  EXPECT_THAT(r.out, HasSubstr("--- Iteration 0: Generating Initial Design (20 points) ---\n"));
  EXPECT_THAT(r.out, HasSubstr(">>> SEARCH COMPLETE <<<\n"));
  const DataTable t = read_csv(final_csv);
  EXPECT_EQ(t.columns(), (std::vector<std::string>{"Length", "Angle", "Signal"}));
  // At least 10 rows must survive, out of up to 30 requested.
  EXPECT_GE(t.n_rows(), 10u);
  EXPECT_THAT(r.out, HasSubstr(std::to_string(t.n_rows()) + " runs written to "));
  // Each kept Signal must equal crack_signal of the same row's inputs, which confirms that the
  // inputs and outputs are paired correctly.
  for (std::size_t i = 0; i < t.n_rows(); ++i) {
    EXPECT_NEAR(t.at(i, "Signal").as_double(),
                crack_signal(t.at(i, "Length").as_double(), t.at(i, "Angle").as_double()), 1e-5);
  }
}

// The solver copies its input to its output and exits 3, so every run fails; with no valid rows
// left the search ends in a data error, with status 2 and no output file.
TEST_F(CliScripting, OptimiseWithASolverThatAlwaysFails) {
  const fs::path solver = write("fail.sh", "cp \"$1\" \"$2\"; exit 3\n");
  const CliRun r = run("optimise --command \"/bin/sh " + q(solver) + " {input} {output}\" --var Length=0.5:10" +
                       " --var Angle=0:60 --outcome Signal --n-start 12" + exchange() + " -o " + q(dir_ / "f.csv"));
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("   -> Simulation FAILED (Exit Code 3).\n"));
  EXPECT_EQ(r.err, "error: Input data is not a valid data table or is empty.\n");
  EXPECT_FALSE(fs::exists(dir_ / "f.csv"));
}

TEST_F(CliScripting, OptimiseTemplateMetacharactersAreArguments) {
  const fs::path args = dir_ / "args.txt";
  // The solver prints each argument it receives on its own line and exits 1, so the test sees
  // exactly how the template was split.
  const fs::path solver = write("echo.sh", "printf '%s\\n' \"$@\" > " + q(args) + "; exit 1\n");
  // The semicolon, touch and the pipe sit inside the template; they must reach the solver as plain
  // arguments and never run as shell commands.
  const CliRun r = run("optimise --command \"/bin/sh " + q(solver) + " {input} {output} ; touch " +
                       q(dir_ / "pwned") + " | cat\" --var Length=0.5:10 --var Angle=0:60 --outcome Signal" +
                       " --n-start 12" + exchange() + " -o " + q(dir_ / "f.csv"));
  EXPECT_EQ(r.status, 2);
  // No file named pwned may exist, which shows that the touch never ran.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // The expected argument list is the two exchange paths followed by ";", "touch", the path and
  // "|", "cat", one per line.
  EXPECT_EQ(slurp(args), (dir_ / "in.csv").string() + "\n" + (dir_ / "out.csv").string() + "\n;\ntouch\n" +
                             (dir_ / "pwned").string() + "\n|\ncat\n");
}

// --existing supplies 200 rows that pass every check, so the search stops at once and /bin/false
// is never started.
TEST_F(CliScripting, OptimiseFromPassingExistingDataRunsNoSolver) {
  const fs::path final_csv = dir_ / "final.csv";
  const CliRun r = run("optimise --command \"/bin/false {input} {output}\" --existing " + q(kExample) +
                       " --var Length=0.5:10 --var Angle=0:60 --var Roughness=0.5:25 --outcome Signal -o " +
                       q(final_csv));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("--- Iteration 0: Resuming with 200 existing points ---\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Executing Isolated Process")));
  EXPECT_EQ(read_csv(final_csv).n_rows(), 200u);
}

// One process per point, two at a time: the inputs reach the solver as
// arguments, points that fail go to the graveyard, the rest is kept, and the
// batch's progress is printed on standard error.
TEST_F(CliScripting, OptimiseRunsEachPointAsItsOwnProcessInParallel) {
  // The solver first requires its Length argument to equal, as a string, the first field of the
  // last line of input.csv in its working directory, and exits 7 if not; it then fails with 4
  // below Length 2, and otherwise prints 3*Length + Angle.
  const fs::path solver = write("point.sh",
                                "test \"$1\" = \"$(tail -n 1 input.csv 2>/dev/null | cut -d, -f1)\" || exit 7\n"
                                "awk \"BEGIN{ if ($1 < 2) exit 4; print 3 * $1 + $2 }\"\n");
  const fs::path final_csv = dir_ / "final.csv";
  // {Length} and {Angle} make this a per-point template, --parallel 2 caps the concurrent runs,
  // and --max-iter 0 stops after the initial design.
  const CliRun r = run("optimise --command \"/bin/sh " + q(solver) + " {Length} {Angle}\" --parallel 2 --timeout 60" +
                       " --work-dir " + q(dir_ / "runs") + " --var Length=1:10 --var Angle=0:60 --outcome Signal" +
                       " --n-start 12 --max-iter 0 -o " + q(final_csv));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("   -> Running 12 points, 2 at a time, in " + (dir_ / "runs").string() + "/batch-"));
  // The first progress line shows the first two points started and the other ten waiting.
  EXPECT_THAT(r.err, HasSubstr("Runs: 0 done, 0 failed, 2 running, 10 pending (of 12)\n"));
  const DataTable t = read_csv(final_csv);
  // Every point missing from the final table failed, because the initial design had 12 points.
  const std::size_t failed = 12 - t.n_rows();
  EXPECT_GE(failed, 1u);  // the Latin hypercube puts a point below Length 2
  EXPECT_THAT(r.out, HasSubstr(fmt::format("Failed Runs:     {} (in graveyard)\n", failed)));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("   -> {} of 12 points succeeded, {} failed.\n", 12 - failed, failed)));
  // The last progress line shows nothing running and nothing pending, with done plus failed equal
  // to 12.
  EXPECT_THAT(r.err, HasSubstr(fmt::format("Runs: {} done, {} failed, 0 running, 0 pending (of 12)\n", 12 - failed,
                                           failed)));
  // Kept rows all have Length of at least 2 and carry the solver's 3*Length + Angle to within
  // 1e-4.
  for (std::size_t i = 0; i < t.n_rows(); ++i) {
    EXPECT_GE(t.at(i, "Length").as_double(), 2.0);
    EXPECT_NEAR(t.at(i, "Signal").as_double(), 3 * t.at(i, "Length").as_double() + t.at(i, "Angle").as_double(), 1e-4);
  }
}

// One usage error: test-name suffix, full argument string, and a substring of the expected
// standard error.
struct BadArgs {
  const char* name;
  const char* args;
  const char* err;
};

class CliScriptingArgs : public CliScripting, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(CliScriptingArgs, AreUsageErrors) {
  const CliRun r = run(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(GetParam().err));
  // Each usage error must fit on a single line of standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// Most cases use a solver that is never run, because the arguments are refused before any process
// starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliScriptingArgs,
    ::testing::Values(
        BadArgs{"NoSolver", "optimise --var L=0:1 --outcome S -o f.csv",
                "error: optimise needs exactly one of --command and --matlab"},
        BadArgs{"BothSolvers", "optimise --command x --matlab y --var L=0:1 --outcome S -o f.csv", "excludes"},
        BadArgs{"BadVar", "optimise --command x --var L=0 --outcome S -o f.csv", "--var expects NAME=MIN:MAX, got 'L=0'"},
        BadArgs{"EmptyRange", "optimise --command x --var L=2:1 --outcome S -o f.csv", "MIN must be below MAX"},
        BadArgs{"UnknownPlaceholder", "optimise --command 'solver {inputs}' --var L=0:1 --outcome S -o f.csv",
                "Unknown placeholder '{inputs}'"},
        BadArgs{"UnbalancedQuote", "optimise --command \"solver 'x\" --var L=0:1 --outcome S -o f.csv",
                "No closing quotation"},
        BadArgs{"PointPlaceholderNotAnInput", "optimise --command 'solver {Lenght}' --var Length=0:1 --outcome S -o f.csv",
                "Unknown placeholder '{Lenght}' in the command template: only {input}, {output} and the inputs "
                "['Length'] are filled"},
        BadArgs{"SlurmOptionWithoutSlurm", "optimise --command x --partition p --var L=0:1 --outcome S -o f.csv",
                "need --slurm"},
        BadArgs{"ExchangePathsPerPoint",
                "optimise --command 'x {input}' --parallel 2 --exchange-in a.csv --var L=0:1 --outcome S -o f.csv",
                "--exchange-in and --exchange-out apply to whole-batch runs"},
        BadArgs{"ParallelZero", "optimise --command x --parallel 0 --var L=0:1 --outcome S -o f.csv", "--parallel"},
        BadArgs{"LinearUnknownPoi", "linear /nonexistent.csv --outcome S --poi L --threshold 1", "error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while the solver hangs: the solver is stopped, the summary printed,
// the runs so far written, exit status 130.
TEST_F(CliScripting, CtrlCStopsAHangingSolverAndKeepsTheRuns) {
  // The solver records its process id, marks that it has started, then execs sleep so that the
  // recorded id belongs to the hanging process itself.
  const fs::path started = dir_ / "started", pidfile = dir_ / "solver.pid";
  const fs::path solver =
      write("hang.sh", "echo $$ > " + q(pidfile) + "; touch " + q(started) + "; exec sleep 600\n");
  const fs::path final_csv = dir_ / "final.csv", out = dir_ / "out.txt", err = dir_ / "err.txt";
  // The argument vector is built by hand because this test must signal the CLI while it runs; the
  // existing gapped data gives the search a reason to start the solver.
  const std::vector<std::string> argv_s = {TESSARON_CLI_PATH, "optimise", "--command",
                                           "/bin/sh '" + solver.string() + "' {input} {output}", "--existing",
                                           gapped_example().string(), "--var", "Length=0.5:10", "--var", "Angle=0:60",
                                           "--var", "Roughness=0.5:25", "--outcome", "Signal", "--exchange-in",
                                           (dir_ / "in.csv").string(), "--exchange-out", (dir_ / "x.csv").string(),
                                           "-o", final_csv.string()};
  // posix_spawn needs a null-terminated array of char*; the const_cast is only to fit that
  // signature, and the strings in argv_s outlive the spawn.
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error go to files so they can be checked after the process exits.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Wait (generously) until the solver runs, then press Ctrl-C.
  for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started)) << slurp(out) << slurp(err);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus the number of SIGINT, the usual status for a process stopped by Ctrl-C.
  EXPECT_EQ(WEXITSTATUS(status), 130);

  const std::string stdout_text = slurp(out);
  EXPECT_THAT(stdout_text, HasSubstr("   -> Simulation interrupted: the solver process was stopped.\n"));
  EXPECT_THAT(stdout_text, HasSubstr("[!] INTERRUPTED. Stopping gracefully.\n"));
  EXPECT_THAT(stdout_text, HasSubstr(">>> SEARCH COMPLETE <<<\n"));
  EXPECT_EQ(slurp(err), "interrupted: the search was stopped early\n");
  // The interrupted run adds no rows, so the final table holds exactly the existing rows.
  const std::size_t kept = read_csv(gapped_example()).n_rows();
  EXPECT_EQ(read_csv(final_csv).n_rows(), kept);
  // The solver was reaped: no process of that id is left.
  const pid_t solver_pid = std::stoi(slurp(pidfile));
  // kill with signal 0 only probes for the process; -1 means no process with that id is left.
  EXPECT_EQ(::kill(solver_pid, 0), -1);
}

}  // namespace
}  // namespace tessaron
