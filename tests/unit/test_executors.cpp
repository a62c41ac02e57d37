// Executors against real child processes (small /bin/sh solvers written per
// test) and in-process functions: exchange files, the printed lines of every
// failure, word splitting without a shell, and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessaron/base/console.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/runs/executors.hpp"

namespace tessaron::executors {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- word splitting and placeholders -------------------------------------------

struct SplitCase {
  const char* name;
  const char* command;
  std::vector<std::string> words;
};

class SplitCommand : public ::testing::TestWithParam<SplitCase> {};

// Each case compares the whole word vector, so the number of words and the exact text of each word
// are both checked, including empty words.
TEST_P(SplitCommand, FollowsShellRules) { EXPECT_EQ(split_command(GetParam().command), GetParam().words); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommand,
    ::testing::Values(
        SplitCase{"Blanks", "  solver   a\tb  ", {"solver", "a", "b"}},
        SplitCase{"SingleQuotesKeepEverything", R"(p 'a b\c "d"')", {"p", R"(a b\c "d")"}},
        SplitCase{"DoubleQuotesEscapeQuoteAndBackslash", R"(p "a b \" \\ \n")", {"p", R"(a b " \ \n)"}},
        SplitCase{"UnquotedBackslashProtectsNext", R"(p a\ b \$HOME c\\d)", {"p", "a b", "$HOME", R"(c\d)"}},
        SplitCase{"AdjacentPartsJoin", R"(p pre'mid dle'"post")", {"p", "premid dlepost"}},
        SplitCase{"EmptyQuotesGiveAnEmptyWord", "p '' \"\"", {"p", "", ""}},
        SplitCase{"MetacharactersAreText", "p | cat > x ; $HOME && `id`", {"p", "|", "cat", ">", "x", ";", "$HOME", "&&", "`id`"}},
        SplitCase{"NothingGivesNoWords", "   ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitCommandErrors, UnbalancedQuotesAndTrailingBackslash) {
  // Each input ends inside an open quote or on a lone backslash. The third input looks closed, but
  // its last quote is escaped, so the double-quoted part never ends.
  for (const char* bad : {"p 'open", "p \"open", "p \"a\\\"", "p a\\"}) {
    EXPECT_THROW((void)split_command(bad), InvalidArgument) << bad;
  }
}

TEST(FillPlaceholders, ReplacesEveryOccurrenceAndUndoublesBraces) {
  // Every occurrence of {input} is replaced, not just the first, and the text between placeholders
  // is copied unchanged.
  EXPECT_EQ(fill_placeholders("s {input} {output} {input}", "in.csv", "out.csv"), "s in.csv out.csv in.csv");
  // Doubled braces collapse to single ones, so awk's {print $1} gets through the template syntax
  // intact.
  EXPECT_EQ(fill_placeholders("awk '{{print $1}}' {input}", "a", "b"), "awk '{print $1}' a");
}

TEST(FillPlaceholders, RejectsOtherPlaceholdersAndSingleBraces) {
  // FAIL() is reached only if nothing is thrown. The exact message is pinned because it names the
  // offending placeholder and tells how to write a literal brace.
  try {
    (void)fill_placeholders("s {inputs}", "a", "b");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown placeholder '{inputs}' in the command template: only {input} and {output} are filled "
                 "(write a literal brace as {{ or }}).");
  }
  // An empty {}, an unclosed {input and a lone } are all refused rather than copied through.
  EXPECT_THROW((void)fill_placeholders("s {}", "a", "b"), InvalidArgument);
  EXPECT_THROW((void)fill_placeholders("s {input", "a", "b"), InvalidArgument);
  EXPECT_THROW((void)fill_placeholders("s }", "a", "b"), InvalidArgument);
}

TEST(CLIExecutorCommand, DefaultPathsFillTheTemplate) {
  // With only a template given, the exchange paths default to the relative names temp_in.csv and
  // temp_out.csv.
  const CLIExecutor ex("solver {input} {output}");
  EXPECT_EQ(ex.input_path, "temp_in.csv");
  EXPECT_EQ(ex.output_path, "temp_out.csv");
  EXPECT_EQ(ex.command_text(), "solver temp_in.csv temp_out.csv");
  // command_text is the filled template, while command_words is that text split into the argument
  // vector.
  EXPECT_THAT(ex.command_words(), ElementsAre("solver", "temp_in.csv", "temp_out.csv"));
}

TEST(CLIExecutorCommand, PathsWithBlanksAndQuotesStayOneArgument) {
  // Paths containing blanks and quotes must each stay one argument after filling and splitting,
  // even when glued to --in=.
  const CLIExecutor ex("solver --in={input} {output}", "my runs/in 'a'.csv", "out \"x\".csv");
  EXPECT_THAT(ex.command_words(), ElementsAre("solver", "--in=my runs/in 'a'.csv", "out \"x\".csv"));
}

TEST(MatlabExecutorCommand, WrapperWithOrWithoutExtensionGivesTheSameCommand) {
  // The .m extension is dropped from the wrapper name, so both spellings build the same template.
  const MatlabExecutor a("run_model.m"), b("run_model");
  EXPECT_EQ(a.command_template, "matlab -batch \"run_model('{input}', '{output}')\" -nosplash -nodesktop");
  EXPECT_EQ(a.command_template, b.command_template);
  // Splitting removes the double quotes around the -batch argument, leaving the MATLAB call with
  // its single quotes as one word.
  EXPECT_THAT(a.command_words(),
              ElementsAre("matlab", "-batch", "run_model('temp_in.csv', 'temp_out.csv')", "-nosplash", "-nodesktop"));
  EXPECT_EQ(a.command_text(), "matlab -batch \"run_model('temp_in.csv', 'temp_out.csv')\" -nosplash -nodesktop");
}

// --- real child processes -------------------------------------------------------------

class CLIExecutorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name combines the pid and the test name, so parallel runs and different tests
    // never share exchange files. It is removed before being created so leftovers from an aborted
    // run cannot be read as output.
    dir_ = fs::temp_directory_path() / ("tessaron_exec_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    in_ = (dir_ / "in.csv").string();
    out_ = (dir_ / "out.csv").string();
  }
  // Removing the directory also deletes the script and both exchange files.
  void TearDown() override { fs::remove_all(dir_); }

  // A /bin/sh solver script; $1 is the input path and $2 the output path.
  std::string script(const std::string& body) const {
    // Every call rewrites the same solver.sh, so an executor must run before the next script call
    // replaces its body.
    const fs::path p = dir_ / "solver.sh";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // The script path is single-quoted so it stays one word even if the temp directory contains
    // blanks. Because /bin/sh runs the file, it needs no execute bit.
    return "/bin/sh '" + p.string() + "' {input} {output}";
  }

  // Three rows, two numeric columns and one text column. Many expectations below depend on this
  // row count and these names and their order.
  static DataTable batch() {
    return DataTable::from_columns({{"Length", {1.0, 2.0, 3.0}},
                                    {"Angle", {10.0, 20.0, 30.0}},
                                    {"Refinement_Reason", {"Gap", "Gap", "Gap"}}});
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string in_, out_;
};

TEST_F(CLIExecutorRun, SolverRepeatingTheBatchColumnsIsReturnedAsWritten) {
  // awk appends ,Signal to the header and Length*2+Angle to each row: 1*2+10=12, 2*2+20=24,
  // 3*2+30=36.
  CLIExecutor ex(script(R"(awk -F, 'NR==1 {print $0 ",Signal"; next} {print $0 "," ($1 * 2 + $2)}' "$1" > "$2")"), in_,
                 out_);
  console::ConsoleCapture cap;
  const DataTable r = ex.run(batch());
  // The input file is written with one decimal place (1.0, not 1) and with the text column
  // unquoted.
  EXPECT_EQ(slurp(in_), "Length,Angle,Refinement_Reason\n1.0,10.0,Gap\n2.0,20.0,Gap\n3.0,30.0,Gap\n");
  // A successful run prints exactly one line, the announcement of the command.
  EXPECT_THAT(cap.lines(), ElementsAre("   -> Executing Isolated Process: " + ex.command_text()));
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Length", "Angle", "Refinement_Reason", "Signal"}));
  EXPECT_EQ(r.numbers("Signal"), (std::vector<double>{12.0, 24.0, 36.0}));
  // The executor leaves both exchange files in place.
  EXPECT_TRUE(fs::exists(in_));
  EXPECT_TRUE(fs::exists(out_));
}

TEST_F(CLIExecutorRun, OutcomeOnlyOutputGetsTheBatchColumnsBackByPosition) {
  // The solver writes only the outcome column, with as many rows as were sent.
  CLIExecutor ex(script(R"(printf 'Signal\n5\n6\n7\n' > "$2")"), in_, out_);
  console::ConsoleCapture cap;
  const DataTable r = ex.run(batch());
  // The missing batch columns are listed in batch order, then appended after the solver's own
  // column and matched to its rows by position.
  EXPECT_THAT(cap.lines(),
              ElementsAre(StartsWith("   -> Executing Isolated Process: "),
                          "   -> Info: Auto-stitching missing input columns ['Length', 'Angle', 'Refinement_Reason'] "
                          "back to results."));
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Signal", "Length", "Angle", "Refinement_Reason"}));
  EXPECT_EQ(r.numbers("Signal"), (std::vector<double>{5, 6, 7}));
  EXPECT_EQ(r.numbers("Angle"), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(r.at(2, "Refinement_Reason"), Cell("Gap"));
}

TEST_F(CLIExecutorRun, OutcomeOnlyOutputWithARowTooFewIsRefused) {
  // Two rows come back for three sent. With batch columns missing, rows cannot be matched by
  // position, so the result has no rows and no columns.
  CLIExecutor ex(script(R"(printf 'Signal\n5\n6\n' > "$2")"), in_, out_);
  console::ConsoleCapture cap;
  const DataTable r = ex.run(batch());
  EXPECT_EQ(r.n_cols(), 0u);
  EXPECT_EQ(r.n_rows(), 0u);
  EXPECT_THAT(cap.lines(), ElementsAre(StartsWith("   -> Executing"),
                                       "   -> ERROR: External solver returned 2 rows, but we sent 3.",
                                       "   -> Cannot safely align missing input columns ['Length', 'Angle', "
                                       "'Refinement_Reason']."));
}

TEST_F(CLIExecutorRun, AllColumnsButWrongRowCountIsReturnedUnchanged) {
  // head keeps the header and the first data row, and sed appends ,Signal and ,9 to them. No batch
  // column is missing, so the one-row table is returned even though three rows were sent.
  CLIExecutor ex(script(R"(head -n 2 "$1" | sed '1s/$/,Signal/;2s/$/,9/' > "$2")"), in_, out_);
  console::ConsoleCapture cap;
  const DataTable r = ex.run(batch());
  EXPECT_EQ(r.n_rows(), 1u);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Length", "Angle", "Refinement_Reason", "Signal"}));
}

TEST_F(CLIExecutorRun, NonZeroExitFailsEvenWithAnOutputFile) {
  // cp leaves a valid-looking output file, but the nonzero exit status alone decides that the run
  // failed.
  CLIExecutor ex(script(R"(cp "$1" "$2"; exit 3)"), in_, out_);
  console::ConsoleCapture cap;
  const DataTable r = ex.run(batch());
  EXPECT_TRUE(r.empty());
  EXPECT_THAT(cap.lines(), ElementsAre(StartsWith("   -> Executing"), "   -> Simulation FAILED (Exit Code 3)."));
}

TEST_F(CLIExecutorRun, SolverKilledBySignalReportsTheNegatedSignal) {
  // The shell sends itself SIGKILL, and the run reports the signal number negated, -9.
  CLIExecutor ex(script("kill -9 $$"), in_, out_);
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(batch()).empty());
  EXPECT_EQ(cap.lines().back(), "   -> Simulation FAILED (Exit Code -9).");
}

TEST_F(CLIExecutorRun, AStaleOutputFileIsNeverTakenForANewResult) {
  // The output file already holds plausible rows, and the solver exits 0 without writing. The file
  // is gone after the run, so its old rows are never read as this run's result.
  std::ofstream(out_) << "Length,Angle,Refinement_Reason,Signal\n1,10,Gap,1\n2,20,Gap,2\n3,30,Gap,3\n";
  CLIExecutor ex(script("exit 0"), in_, out_);
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(batch()).empty());
  EXPECT_THAT(cap.lines(), ElementsAre(StartsWith("   -> Executing"), "   -> Simulation failed to produce an output file."));
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(CLIExecutorRun, UnreadableOutputIsReported) {
  // Bytes that are not UTF-8.
  CLIExecutor ex(script(R"(printf 'Signal\n\377\376\n' > "$2")"), in_, out_);
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(batch()).empty());
  // A file that cannot be decoded ends in the read-failure line, and the run returns an empty
  // table.
  EXPECT_THAT(cap.lines().back(), StartsWith("   -> Failed to read output file: "));

  // An empty file has no header.
  CLIExecutor empty(script(R"(: > "$2")"), in_, out_);
  // Clearing the capture separates the second run's lines from the first run's.
  cap.clear();
  EXPECT_TRUE(empty.run(batch()).empty());
  EXPECT_THAT(cap.lines().back(), StartsWith("   -> Failed to read output file: "));
}

TEST_F(CLIExecutorRun, GarbageTextOutputCannotBeAligned) {
  // The single line is read as a header of two unknown columns with no data rows. None of the
  // batch columns are present, so alignment is refused.
  CLIExecutor ex(script(R"(echo 'segmentation fault, core dumped' > "$2")"), in_, out_);
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(batch()).empty());
  EXPECT_EQ(cap.lines().back(), "   -> Cannot safely align missing input columns ['Length', 'Angle', 'Refinement_Reason'].");
}

TEST_F(CLIExecutorRun, ShellMetacharactersReachTheProgramAsText) {
  const fs::path args = dir_ / "args.txt";
  // The script records each argument it receives, one per line, then writes a valid three-row
  // output. After the template come shell operators, some quoted and some bare.
  const std::string cmd = script("printf '%s\\n' \"$@\" > '" + args.string() + "'; printf 'Signal\\n1\\n2\\n3\\n' > \"$2\"") +
                          " '|' cat '>' x ';' '$HOME' '`id`' \"a b\" && rm -rf /nonexistent";
  CLIExecutor ex(cmd, in_, out_);
  console::ConsoleCapture cap;
  EXPECT_EQ(ex.run(batch()).n_rows(), 3u);
  // Arguments arrive exactly as split: quotes are removed, $HOME and `id` are not expanded, and
  // &&, rm and -rf are plain words. The two exchange paths come first.
  EXPECT_EQ(slurp(args), in_ + "\n" + out_ + "\n|\ncat\n>\nx\n;\n$HOME\n`id`\na b\n&&\nrm\n-rf\n/nonexistent\n");
  // No file named x exists, so the > word was never treated as a redirection.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(CLIExecutorRun, TemplateErrorsAndUnstartableProgramsReachTheCaller) {
  console::ConsoleCapture cap;
  // An unbalanced quote and an unknown placeholder throw out of run instead of being logged as a
  // failed run.
  EXPECT_THROW((void)CLIExecutor("solver '{input}", in_, out_).run(batch()), InvalidArgument);
  EXPECT_THROW((void)CLIExecutor("solver {model} {input}", in_, out_).run(batch()), InvalidArgument);
  try {
    (void)CLIExecutor("no-such-solver-program-xyz {input} {output}", in_, out_).run(batch());
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Cannot start the solver program 'no-such-solver-program-xyz': No such file or directory");
  }
}

TEST_F(CLIExecutorRun, ARaisedCancelFlagStopsAHangingSolver) {
  // The flag is raised before run. The test finishes only because the executor stops a child that
  // would otherwise sleep for 600 seconds.
  std::atomic<bool> cancel{true};
  CLIExecutor ex(script("exec sleep 600"), in_, out_);
  ex.set_cancel_flag(&cancel);
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(batch()).empty());
  EXPECT_EQ(cap.lines().back(), "   -> Simulation interrupted: the solver process was stopped.");
}

// --- in-process functions ---------------------------------------------------------------

TEST(FunctionExecutorRun, CallsTheFunctionPerRowWithEveryColumn) {
  // The text cells are collected to show that rows reach the function in order and that text
  // columns are passed through as well.
  std::vector<std::string> reasons;
  FunctionExecutor ex(
      [&](const SolverRow& row) {
        reasons.push_back(row.cell("Refinement_Reason").as_text());
        // Both row["Length"] and row.at("Angle") read numbers: 1*10+5=15 and 2*10+6=26.
        return row["Length"] * 10 + row.at("Angle");
      },
      "Signal");
  const DataTable in = DataTable::from_columns({{"Length", {1.0, 2.0}}, {"Angle", {5.0, 6.0}}, {"Refinement_Reason", {"a", "b"}}});
  console::ConsoleCapture cap;
  const DataTable r = ex.run(in);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"Length", "Angle", "Refinement_Reason", "Signal"}));
  EXPECT_EQ(r.numbers("Signal"), (std::vector<double>{15.0, 26.0}));
  EXPECT_THAT(reasons, ElementsAre("a", "b"));
  // A successful in-process run logs a single line.
  EXPECT_THAT(cap.lines(), ElementsAre(StartsWith("   -> ")));
}

TEST(FunctionExecutorRun, ReplacesAnExistingOutcomeColumnInPlace) {
  // The outcome column y already exists, so it is overwritten where it stands. The column order
  // stays y, x and the values become x+1 = 2, 3.
  FunctionExecutor ex([](const SolverRow& row) { return row["x"] + 1; }, "y");
  const DataTable in = DataTable::from_numeric_columns({{"y", {0.0, 0.0}}, {"x", {1.0, 2.0}}});
  console::ConsoleCapture cap;
  const DataTable r = ex.run(in);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(r.numbers("y"), (std::vector<double>{2.0, 3.0}));
}

TEST(FunctionExecutorRun, AMissingColumnFailsTheBatchWithTheTip) {
  // Column lookup is case-sensitive: 'length' does not match 'Length', so the whole batch fails.
  FunctionExecutor ex([](const SolverRow& row) { return row["length"]; }, "Signal");
  console::ConsoleCapture cap;
  const DataTable r = ex.run(DataTable::from_numeric_columns({{"Length", {1.0}}}));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.n_cols(), 0u);
  const auto lines = cap.lines();
  // The three lines are the announcement, the error naming the column, and the tip.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("   -> "));
  EXPECT_THAT(lines[1], HasSubstr("'length'"));
  EXPECT_EQ(lines[2], "   -> Tip: Check your solver_func to ensure the column names match exactly!");
}

TEST(FunctionExecutorRun, AnyOtherErrorFailsTheWholeBatch) {
  FunctionExecutor ex(
      [](const SolverRow& row) {
        // The row with x=2 throws. The first row's success does not rescue the batch: the result
        // is empty and the exception text is logged.
        if (row["x"] > 1) throw std::runtime_error("mesh did not converge");
        return 1.0;
      },
      "y");
  console::ConsoleCapture cap;
  EXPECT_TRUE(ex.run(DataTable::from_numeric_columns({{"x", {1.0, 2.0, 3.0}}})).empty());
  EXPECT_THAT(cap.lines().back(), StartsWith("   -> "));
  EXPECT_THAT(cap.lines().back(), HasSubstr("mesh did not converge"));
}

TEST(FunctionExecutorRun, NaNMarksOnlyThatRowAsMissing) {
  // A NaN from the function marks only its own row's cell as missing, and the other rows keep
  // their values.
  FunctionExecutor ex([](const SolverRow& row) { return row["x"] == 2 ? std::nan("") : row["x"]; }, "y");
  console::ConsoleCapture cap;
  const DataTable r = ex.run(DataTable::from_numeric_columns({{"x", {1.0, 2.0, 3.0}}}));
  ASSERT_EQ(r.n_rows(), 3u);
  EXPECT_FALSE(r.at(0, "y").is_missing());
  EXPECT_TRUE(r.at(1, "y").is_missing());
  EXPECT_EQ(r.at(2, "y").as_double(), 3.0);
}

}  // namespace
}  // namespace tessaron::executors
