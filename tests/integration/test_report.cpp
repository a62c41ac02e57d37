// The qualification report end to end: made by `tessaron pod --report` and
// by `tessaron report` from the saved project, read back with poppler. Its
// numbers are the JSON's, its fonts are embedded, every page renders, the
// project gives the same report as the study it saved, and the command it
// prints redoes the analysis. Missing stages are said, not failed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "tessaron/base/digest.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/version.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/report/report.hpp"
#include "tessaron/report/reproduce.hpp"
#include "tests/support/cli_harness.hpp"
#include "tests/support/pdf_tools.hpp"

namespace tessaron::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text of a report without the lines that name when it was made.
std::string without_times(const std::string& text) {
  // Matches stamps made of a four-digit year, month and day, then hours, minutes, seconds and UTC.
  // Each one becomes TIME, so reports made at different moments compare equal.
  static const std::regex times(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)");
  return std::regex_replace(text, times, "TIME");
}

// The text as one line with single blanks: pdftotext's layout keeps a
// table's row on one line, and the checks look for words in order.
std::string flat(const std::string& text) {
  // Every run of blanks, newlines, form feeds and tabs becomes one space and leading blanks are
  // dropped, so "a\n\f  b" turns into "a b". A trailing blank stays.
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\f' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

class ReportCli : public CliTest {};

TEST_F(ReportCli, NumbersEqualTheJsonAndTheProjectGivesTheSameReport) {
  const fs::path csv = dir_ / "flaw_simulation.csv";
  // The copy keeps the handbook name inside the fixture folder, so the report names
  // flaw_simulation.csv while its digest stays that of kExampleData.
  fs::copy_file(kExampleData, csv);
  const std::string project = (dir_ / "weld.tessaron").string();
  const std::string json = (dir_ / "run.json").string();
  const fs::path first = dir_ / "first.pdf", second = dir_ / "second.pdf";
  // One run fits the study, writes the JSON, saves the project and writes the first report. The
  // units tag Signal with dB and Length with mm in the report's text.
  const auto pod = run("pod '" + csv.string() + "' --outcome Signal --poi Length --nuisance Angle --threshold 18 "
                       "--nboot 40 --seed 5 --jobs 1 --diagnose --json '" + json + "' --save '" + project +
                       "' --report '" + first.string() + "' --unit Signal=dB --unit Length=mm");
  ASSERT_EQ(pod.status, 0) << pod.err;
  EXPECT_THAT(pod.out, HasSubstr("Wrote the report to " + first.string()));
  // The second report is built from the saved project alone. It gets the same units because the
  // checks below expect them.
  const auto report = run("report '" + project + "' -o '" + second.string() + "' --unit Signal=dB --unit Length=mm");
  ASSERT_EQ(report.status, 0) << report.err;
  // The JSON is the reference for every number the two reports print.
  const auto j = nlohmann::json::parse(slurp(json));

  for (const fs::path& pdf : {first, second}) {
    SCOPED_TRACE(pdf.filename().string());
    const int pages = pdf_pages(pdf);
    // Each report must have at least eight pages.
    ASSERT_GE(pages, 8);
    // The text is taken with the layout option and flattened, so a label and its value are found
    // separated by one blank.
    const std::string text = flat(pdf_text(pdf, true));
    // Values are printed to four significant digits, so 12.3456 appears as 12.35.
    EXPECT_THAT(text, HasSubstr("a50 " + format_number(j["a50"].get<double>(), ".4g") + " mm"));
    EXPECT_THAT(text, HasSubstr("a90 " + format_number(j["a90"].get<double>(), ".4g") + " mm"));
    EXPECT_THAT(text, HasSubstr("a90/95 " + format_number(j["a90_95"].get<double>(), ".4g") + " mm"));
    EXPECT_THAT(text, HasSubstr("Detection threshold " + format_number(j["threshold"].get<double>(), ".4g") + " dB"));
    EXPECT_THAT(text, HasSubstr("Tessaron version " + std::string(kVersion)));
    // "weld" is the stem of the project file's name.
    EXPECT_THAT(text, HasSubstr("weld"));
    EXPECT_THAT(text, HasSubstr("flaw_simulation.csv"));
    // The report must quote the data file's SHA-256 digest.
    EXPECT_THAT(text, HasSubstr(sha256_of_file(kExampleData)));
    EXPECT_THAT(text, HasSubstr("Verdict: Flaws with Length of " + format_number(j["a90_95"].get<double>(), ".4g") +
                                " mm or more are detected"));
    // --diagnose ran, so the checks section reports a pass and no stage is said to be missing.
    EXPECT_THAT(text, HasSubstr("checks passed"));
    EXPECT_THAT(text, Not(HasSubstr("have not been run")));
    // The bootstrap count and seed given on the command line must appear in the report.
    EXPECT_THAT(text, HasSubstr("Iterations 40"));
    EXPECT_THAT(text, HasSubstr("Seed 5"));
    // Every font listed for the PDF must be embedded.
    for (const auto& font : pdf_fonts(pdf)) EXPECT_TRUE(font.embedded) << font.name;
    // Each page is rendered to PNG. The image count must equal the page count, and each image must
    // be over 1000 bytes.
    const auto rendered = render_pages(pdf, dir_ / ("png_" + pdf.stem().string()));
    ASSERT_EQ(static_cast<int>(rendered.size()), pages);
    for (const auto& png : rendered) EXPECT_GT(fs::file_size(png), 1000U) << png;
  }
  // The reopened project reads exactly as the study that saved it.
  EXPECT_EQ(without_times(pdf_text(first)), without_times(pdf_text(second)));
  // Without a paper option the report is A4, 595.276 by 841.89 points.
  EXPECT_EQ(pdf_info_field(second, "Page size"), "595.276 x 841.89 pts (A4)");
}

TEST_F(ReportCli, ThePrintedCommandRedoesTheAnalysis) {
  const fs::path csv = dir_ / "flaw_simulation.csv";
  fs::copy_file(kExampleData, csv);
  const std::string project = (dir_ / "study.tessaron").string();
  const std::string json = (dir_ / "run.json").string();
  // This run slices Angle at 30 instead of treating it as a nuisance. It writes only the JSON and
  // the project, no report.
  ASSERT_EQ(run("pod '" + csv.string() + "' --outcome Signal --poi Length --slice Angle=30 --nboot 20 --seed 9 "
                "--jobs 1 --json '" + json + "' --save '" + project + "'")
                .status,
            0);
  SimulationStudy study;
  project::open(project, study);
  report::ReportOptions options;
  // Commands for the reopened study with default options. Each line is a pair whose second part is
  // the command text, and the first line holds the pod command.
  const auto commands = report::reproduction_commands(study, options);
  ASSERT_FALSE(commands.lines.empty());
  std::string command = commands.lines[0].second;
  // rfind at position 0 can only match at the start, so this is a starts-with check. It also
  // requires the data file to be named without its folder.
  ASSERT_EQ(command.rfind("tessaron pod flaw_simulation.csv ", 0), 0U) << command;
  // Run it where the data file lies, writing its own JSON.
  command = "pod" + command.substr(std::string("tessaron pod").size());
  // The rerun writes again.json instead of saving over the project. The pattern takes the --save
  // argument up to the next blank.
  command = std::regex_replace(command, std::regex(" --save \\S+"), " --json again.json");
  // The command names the data file without a folder, so it runs from dir_. Its output is
  // discarded; only the exit status counts.
  const std::string full = "cd '" + dir_.string() + "' && '" + TESSARON_CLI_PATH + "' " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
  const auto original = nlohmann::json::parse(slurp(json));
  const auto redone = nlohmann::json::parse(slurp(dir_ / "again.json"));
  // The fields are compared exactly: a rerun with the same seed must reproduce the numbers, the
  // slice and the curves.
  for (const char* field : {"a50", "a90", "a90_95", "threshold", "slice_values", "curves"}) {
    EXPECT_EQ(redone[field], original[field]) << field;
  }
}

TEST_F(ReportCli, UnusableInputIsOneErrorLine) {
  struct Case {
    std::string args, error;
  };
  const std::string missing = (dir_ / "missing.tessaron").string();
  // Each case must give status 2 and one exact stderr line. The second case shows that a missing
  // project is reported even when --unit is also malformed.
  const std::vector<Case> cases{
      {"report '" + missing + "'", "error: Cannot open " + missing + ": no such file\n"},
      {"report '" + missing + "' --unit Length", "error: Cannot open " + missing + ": no such file\n"},
      {"pod '" + kExampleData.string() + "' --outcome Signal --poi Length --report r.pdf --unit Length",
       "error: --unit expects NAME=UNIT, got 'Length'\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.error) << c.args;
  }
  // An unknown paper size is refused with status 2 and a message naming --paper, even though
  // x.tessaron does not exist.
  const auto paper = run("report x.tessaron --paper a3");
  EXPECT_EQ(paper.status, 2);
  EXPECT_THAT(paper.err, HasSubstr("--paper"));
}

// --- the library, stage by stage --------------------------------------------------

class ReportStages : public CliTest {
 protected:
  // Writes the study's report to a fresh numbered file (r1.pdf, r2.pdf and so on), checks that it
  // has pages, and returns its flattened layout text.
  std::string report_text(const SimulationStudy& study, const report::ReportOptions& options = {}) {
    const fs::path pdf = dir_ / ("r" + std::to_string(++count_) + ".pdf");
    report::write_report(study, pdf, options);
    EXPECT_GT(pdf_pages(pdf), 0);
    return flat(pdf_text(pdf, true));
  }
  // Incremented before use, so a fixture's first report is always r1.pdf.
  int count_ = 0;
};

TEST_F(ReportStages, AMissingStageIsSaidInItsSection) {
  DataTable df = read_csv(kExampleData);
  // Two unusable rows, to be listed with their reasons.
  df.at(3, "Signal") = Cell(std::string("n/a"));
  df.at(7, "Length") = Cell::missing();

  struct Case {
    std::string name;
    std::function<void(SimulationStudy&)> stage;
    std::vector<std::string> present, absent;
  };
  // Each case takes an empty study one stage further: nothing at all; data alone; then data with a
  // recorded source, diagnostics and a fit without bootstrap.
  const std::vector<Case> cases{
      {"empty", [](SimulationStudy&) {}, {"The study holds no data yet.", "No PoD analysis has been run"}, {}},
      {"data only",
       [&](SimulationStudy& s) { s.add_data(df, {.outcome_col = "Signal"}); },
       {"The simulation diagnostics have not been run", "No model has been fitted", "No PoD analysis has been run",
        "The source file was not recorded"},
       {"Verdict: Flaws"}},
      {"diagnosed, fitted, no bootstrap",
       [&](SimulationStudy& s) {
         // The recorded name and digest must appear verbatim in the report.
         s.add_data(df, {.outcome_col = "Signal", .source = DataSource{.name = "runs.csv", .sha256 = "0123abcd"}});
         s.diagnose();
         // n_boot 0 gives a PoD curve but no bootstrap. Hence the report's "no a90/95 can be
         // claimed" and the absence of any verdict.
         s.pod(std::string("Length"), 18.0, {.nuisance_cols = {"Angle"}, .n_boot = 0, .verbose = false});
       },
       {"No bootstrap has been run", "no a90/95 can be claimed", "checks passed", "Signal is not a number ('n/a')",
        "Length is empty", "runs.csv", "0123abcd", "No coverage check was run"},
       {"The simulation diagnostics have not been run", "Verdict: Flaws"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh study per case keeps one case's stages out of the next.
    SimulationStudy study;
    c.stage(study);
    const std::string text = report_text(study);
    for (const auto& s : c.present) EXPECT_THAT(text, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

TEST_F(ReportStages, TwoPoisGiveTheSurfaceAndLetterPaper) {
  SimulationStudy study;
  study.add_data(read_csv(kExampleData), {.outcome_col = "Signal"});
  study.pod(std::vector<std::string>{"Length", "Angle"}, 18.0, {.n_boot = 0, .verbose = false});
  // Letter paper gives 612 by 792 points, checked on r1.pdf, the only report this fixture writes.
  const std::string text = report_text(study, {.study_name = "Surface", .paper = "letter"});
  EXPECT_THAT(text, HasSubstr("The PoD is a surface over Length and Angle"));
  EXPECT_THAT(text, HasSubstr("4.1 The PoD surface"));
  EXPECT_THAT(text, HasSubstr("Threshold spectrum"));
  EXPECT_EQ(pdf_info_field(dir_ / "r1.pdf", "Page size"), "612 x 792 pts (letter)");
}

TEST_F(ReportStages, AFileThatCannotBeWrittenIsRefusedAndTheOldOneKept) {
  SimulationStudy study;
  const fs::path folder = dir_ / "nowhere";
  // FAIL is reached only if write_report returns without throwing.
  try {
    report::write_report(study, folder / "r.pdf");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write the report " + (folder / "r.pdf").string() + ": the folder " + folder.string() +
                  " does not exist");
  }
  // A directory is placed under the name the report would take.
  fs::create_directories(dir_ / "taken.pdf");
  try {
    report::write_report(study, dir_ / "taken.pdf");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write the report " + (dir_ / "taken.pdf").string() +
                                         ": it exists and is not a file");
  }
  try {
    // Only lower-case "a4" and "letter" are accepted. "A5" is refused and no x.pdf may be created.
    report::write_report(study, dir_ / "x.pdf", {.paper = "A5"});
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "paper must be 'a4' or 'letter', not 'A5'");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.pdf"));
  // Nothing but the reports is left in the folder: no temporary files.
  report::write_report(study, dir_ / "ok.pdf");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ReportStages, DataSourcesAreKeptInTheProjectFile) {
  SimulationStudy study;
  const DataTable df = read_csv(kExampleData);
  study.add_data(df, {.outcome_col = "Signal", .source = DataSource{.name = "a.csv", .sha256 = "aa"}});
  // head(5) keeps the first five rows. This addition has a source; the next one has none.
  study.add_data(df.head(5), {.source = DataSource{.name = "b.csv", .sha256 = "bb"}});
  study.add_data(df.head(3));
  const fs::path file = dir_ / "s.tessaron";
  study.save(file);
  const SimulationStudy opened = SimulationStudy::open(file);
  // Data added without a source is not listed among the sources, so two remain. a.csv counts the
  // example file's 200 rows and b.csv counts five.
  ASSERT_EQ(opened.data_sources.size(), 2U);
  EXPECT_EQ(opened.data_sources[0].name, "a.csv");
  EXPECT_EQ(opened.data_sources[0].sha256, "aa");
  EXPECT_EQ(opened.data_sources[0].n_rows, 200);
  EXPECT_EQ(opened.data_sources[1].name, "b.csv");
  EXPECT_EQ(opened.data_sources[1].n_rows, 5);
  const std::string text = report_text(opened);
  // The three rows added without a source are reported as added by a program.
  EXPECT_THAT(text, HasSubstr("3 further rows were added by a program"));
}

}  // namespace
}  // namespace tessaron::testing
