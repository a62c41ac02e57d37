// How the report writes units, numbers, shell words, equations and the
// commands that reproduce an analysis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/report/reproduce.hpp"
#include "tessaron/report/text.hpp"

namespace tessaron::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReportText, UnitsComeFromTheOptionsOrTheColumnName) {
  // A unit given in the options wins. Otherwise a trailing [..] or (..) gives the unit with inner
  // spaces trimmed, as in "Depth[ µm ]" → "µm". A name that is only a bracket, or an unbalanced
  // one, has no unit.
  ReportOptions o;
  o.units.insert_or_assign("Signal", "dB");
  struct Case {
    std::string column, unit, named;
  };
  for (const Case& c : {Case{"Signal", "dB", "Signal [dB]"}, Case{"Length [mm]", "mm", "Length [mm]"},
                        Case{"Angle (deg)", "deg", "Angle (deg)"}, Case{"Depth[ µm ]", "µm", "Depth[ µm ]"},
                        Case{"Plain", "", "Plain"}, Case{"(x)", "", "(x)"}, Case{"a)", "", "a)"},
                        Case{"odd]", "", "odd]"}}) {
    EXPECT_EQ(unit_of(c.column, o), c.unit) << c.column;
    // The name gains " [unit]" only when the unit came from the options; a unit already in the
    // name leaves it as it is.
    EXPECT_EQ(name_with_unit(c.column, o), c.named) << c.column;
  }
  // Four significant digits: 5.4321 → "5.432", 12345678 → "1.235e+07". NaN reads "not reached"
  // next to a unit, while num shows the fallback it is given.
  EXPECT_EQ(with_unit(5.4321, "mm"), "5.432 mm");
  EXPECT_EQ(with_unit(12345678.0, ""), "1.235e+07");
  EXPECT_EQ(with_unit(std::nan(""), "mm"), "not reached");
  EXPECT_EQ(num(std::nan(""), "n/a"), "n/a");
}

TEST(ReportText, ShellWordsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string word, shell;
  };
  for (const Case& c : {Case{"Length", "Length"}, Case{"runs/data_1.csv", "runs/data_1.csv"}, Case{"a,b", "a,b"},
                        Case{"Length=2.5", "Length=2.5"}, Case{"", "''"}, Case{"my runs.csv", "'my runs.csv'"},
                        Case{"it's", "'it'\\''s'"}, Case{"$(rm -rf ~)", "'$(rm -rf ~)'"}, Case{"a;b", "'a;b'"},
                        Case{"Length [mm]", "'Length [mm]'"}}) {
    // Words made only of safe characters stay bare. Anything else is single-quoted, with an inner
    // quote written as '\'' and the empty word as ''.
    EXPECT_EQ(shell_word(c.word), c.shell) << c.word;
  }
}

TEST(ReportText, CommandsBreakBetweenWordsIntoLinesAShellReadsAsOne) {
  struct Case {
    std::string command;
    std::size_t width;
    std::string wrapped;
  };
  for (const Case& c : std::vector<Case>{
           {"tessaron report s.tessaron -o r.pdf", 80, "tessaron report s.tessaron -o r.pdf"},
           {"tessaron pod 'my runs.csv' --outcome Signal --poi 'Len gth' --nboot 100", 30,
            "tessaron pod 'my runs.csv' \\\n    --outcome Signal \\\n    --poi 'Len gth' \\\n    --nboot 100"},
           {"tessaron pod 'it'\\''s a file.csv' --diagnose --max-gap-ratio 0.2", 40,
            "tessaron pod 'it'\\''s a file.csv' \\\n    --diagnose --max-gap-ratio 0.2"},
       }) {
    // Breaks fall only between shell words, each continuation ending in " \" and indented four
    // spaces. An option stays on the line with its value, as in "--outcome Signal", and a quoted
    // word is never split.
    EXPECT_EQ(wrap_command(c.command, c.width), c.wrapped) << c.command;
  }
}

TEST(ReportText, NumbersWithExponentsAreTypeset) {
  EXPECT_EQ(number_markup(2.5), "2.5");
  // Negative numbers use the minus sign U+2212, and exponents become ×10 with a superscript.
  EXPECT_EQ(number_markup(-0.25), "\u22120.25");
  EXPECT_EQ(number_markup(1.5e-05), "1.5×10<sup>\u22125</sup>");
  EXPECT_EQ(number_markup(-3e7), "\u22123×10<sup>7</sup>");
}

TEST(ReportText, TheEquationIsBrokenIntoPiecesAtTheOperators) {
  // Signal = 1 + 2 x - 0.5 x^2 + 0.25 x y, fitted exactly.
  Eigen::MatrixXd X(30, 2);
  Eigen::VectorXd y(30);
  for (int i = 0; i < 30; ++i) {
    X(i, 0) = i * 0.3;
    X(i, 1) = (i * 7 % 11) * 0.5;
    // The data follow the polynomial exactly, and the second input varies across rows. The
    // degree-2 fit therefore recovers the coefficients 1, 2, -0.5 and 0.25.
    y(i) = 1 + 2 * X(i, 0) - 0.5 * X(i, 0) * X(i, 0) + 0.25 * X(i, 0) * X(i, 1);
  }
  auto fit = pod::fit_all_robust_mean_models(X, y, {.max_degree = 2});
  const pod::MeanModel& model = fit.fitted_models.at(pod::ModelKey::polynomial(2));
  // The second name holds markup characters, so the pieces must escape them.
  const auto pieces = equation_pieces(model, {"x", "y_<b>"}, "Signal");
  ASSERT_GE(pieces.size(), 5U);
  EXPECT_EQ(pieces[0], "Signal\u00a0=");
  EXPECT_EQ(pieces[1], "1");
  EXPECT_EQ(pieces[2], "+\u00a02\u00a0·\u00a0x");
  EXPECT_THAT(pieces, ::testing::Contains("\u2212\u00a00.5\u00a0·\u00a0x<sup>2</sup>"));
  EXPECT_THAT(pieces, ::testing::Contains("+\u00a00.25\u00a0·\u00a0x·y_&lt;b&gt;"));
  // Pieces are joined inside by non-breaking spaces and contain no plain space, so a line can
  // break only between pieces.
  for (const auto& p : pieces) EXPECT_EQ(p.find(' '), std::string::npos) << p;
}

TEST(ReportText, CommandsReproduceTheAnalysisFromTheFileAndTheProject) {
  SimulationStudy study;
  DataTable df;
  std::vector<double> a, b, out;
  for (int i = 0; i < 40; ++i) {
    a.push_back(i * 0.25);
    b.push_back((i * 13 % 17) * 1.0);
    out.push_back(3 + a.back() * 2 + std::sin(i) * 0.1);
  }
  df.set_column("Len gth", a);
  df.set_column("Angle", b);
  df.set_column("Signal", out);
  // The source file is recorded with its name, hash and row count (40).
  study.add_data(df, {.outcome_col = "Signal", .source = DataSource{.name = "my runs.csv", .sha256 = "ab"}});
  ASSERT_EQ(study.data_sources.size(), 1U);
  EXPECT_EQ(study.data_sources[0].n_rows, 40);
  study.diagnose({.max_gap_ratio = 0.25});
  study.pod(std::string("Len gth"), 10.1, {.nuisance_cols = {"Angle"}, .n_boot = 0, .model_override = "polynomial",
                                .force_degree = 2, .seed = 7, .verbose = false});

  ReportOptions o;
  o.project_file = "weld study.tessaron";
  const Commands c = reproduction_commands(study, o);
  ASSERT_EQ(c.lines.size(), 3U);
  // The first command rebuilds everything from the data file and saves the project. Thresholds not
  // given to diagnose appear with their defaults: 0.5, 0.15 and 0.3.
  EXPECT_EQ(c.lines[0].second,
            "tessaron pod 'my runs.csv' --outcome Signal --inputs 'Len gth,Angle' --diagnose --max-gap-ratio 0.25 "
            "--min-r2 0.5 --max-avg-cv 0.15 --max-max-cv 0.3 --poi 'Len gth' --nuisance Angle --threshold 10.1 "
            "--model polynomial --degree 2 --nboot 0 --seed 7 --save 'weld study.tessaron'");
  EXPECT_EQ(c.lines[1].second,
            "tessaron pod --project 'weld study.tessaron' --poi 'Len gth' --nuisance Angle --threshold 10.1 "
            "--model polynomial --degree 2 --nboot 0 --seed 7");
  EXPECT_EQ(c.lines[2].second, "tessaron report 'weld study.tessaron' -o tessaron_pod_report.pdf");

  // Rows added by a program: the file no longer accounts for all of them.
  study.add_data(df);
  study.diagnose();
  const Commands appended = reproduction_commands(study, {});
  EXPECT_THAT(appended.lines.at(0).second, HasSubstr("tessaron diagnose DATA.csv"));
  EXPECT_THAT(appended.notes.at(0), HasSubstr("more than one file or partly from a program"));
  // Initialising again starts the list of files again.
  study.add_data(df, {.outcome_col = "Signal", .overwrite = true});
  EXPECT_TRUE(study.data_sources.empty());
}

TEST(ReportText, OptionsAreCheckedWithTheirMessages) {
  struct Case {
    ReportOptions options;
    std::string message;
  };
  ReportOptions bad_unit;
  bad_unit.units.insert_or_assign("", "mm");
  ReportOptions two_lines;
  two_lines.units.insert_or_assign("Signal", "d\nB");
  const std::vector<Case> cases{
      {ReportOptions{.paper = "A3"}, "paper must be 'a4' or 'letter', not 'A3'"},
      {ReportOptions{.generated_at = "yesterday"}, "generated_at must be a UTC time like 2026-12-16T04:30:00Z, not 'yesterday'"},
      {bad_unit, "units must name a column: an empty name was given"},
      {two_lines, "the unit of 'Signal' must be one line, not 'd\\nB'"},
  };
  // validate must throw InvalidArgument with exactly the listed message; accepting an option, or
  // any other text, fails the case.
  for (const auto& c : cases) {
    try {
      c.options.validate();
      FAIL() << "accepted: " << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Paper names are accepted in any letter case, and a UTC time in the shown form passes.
  EXPECT_NO_THROW((ReportOptions{.paper = "Letter", .generated_at = "2026-12-16T04:30:00Z"}.validate()));
}

}  // namespace
}  // namespace tessaron::report
