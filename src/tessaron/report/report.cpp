// The report's pages: the summary with its verdict, then one section per
// stage of the study. Every section reads the study and says plainly when
// its stage has not run.
#include "tessaron/report/report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>

#include "figure/document.hpp"
#include "figure/figure.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/version.hpp"
#include "tessaron/design/diagnostic_plots.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/report/figures.hpp"
#include "tessaron/report/reproduce.hpp"
#include "tessaron/report/text.hpp"

#ifndef TESSARON_BUILD_DESCRIPTION
// Used when the build passes no description of its own.
#define TESSARON_BUILD_DESCRIPTION "unknown build"
#endif

namespace tessaron::report {
namespace {

namespace fig = tessaron::figure;
using fig::markup_escape;

constexpr double kTarget = 0.9;
// Only this many removed rows are listed one by one; a final line counts the rest.
constexpr std::size_t kMaxRemovedRowsListed = 40;
// Characters of 8.5-point DejaVu Sans Mono that fit a line of Letter's
// narrower text width, inside the command's box.
constexpr std::size_t kCommandColumns = 84;
// Channels are fractions from 0 to 1. The pass and fail colours are also written into markup spans
// as hex strings.
const fig::Color kPassColour{0.063, 0.486, 0.063};
const fig::Color kFailColour{0.82, 0.20, 0.22};
const fig::Color kNoteFill{0.95, 0.96, 0.98};
const fig::Color kNoteBorder{0.70, 0.74, 0.80};
const fig::Color kMuted{0.38, 0.37, 0.36};

// Plain text must pass through esc before entering markup. bold expects markup that is already
// escaped.
std::string esc(const std::string& s) { return markup_escape(s); }
std::string bold(const std::string& markup) { return "<b>" + markup + "</b>"; }
// Each name is escaped and the names are joined with ", ", e.g. {"a", "b"} gives "a, b". The none
// text is returned unescaped, so it must already be markup.
std::string list_or(const std::vector<std::string>& names, const std::string& none) {
  if (names.empty()) return none;
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(esc(n));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Yields "description, compiler major.minor.patch". A compiler other than Clang or GCC is reported
// as "C++ 0.0.0".
std::string build_description() {
  return fmt::format("{}, {} {}.{}.{}", TESSARON_BUILD_DESCRIPTION,
#if defined(__clang__)
                     "Clang", __clang_major__, __clang_minor__, __clang_patchlevel__
#elif defined(__GNUC__)
                     "GCC", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__
#else
                     "C++", 0, 0, 0
#endif
  );
}

// "2026-12-16T04:30:00Z" -> "2026-12-16 04:30:00 UTC"
std::string readable_time(const std::string& iso) {
  // Only a string of exactly 20 characters with 'T' at index 10 and a final 'Z' is rewritten;
  // anything else is returned unchanged.
  std::string out = iso;
  if (out.size() == 20 && out[10] == 'T' && out.back() == 'Z') {
    out[10] = ' ';
    out.pop_back();
    out += " UTC";
  }
  return out;
}

// A study's diagnostics: how many checks, how many passed.
struct DiagnosticsCount {
  int checks = 0;
  int passed = 0;
};

// Every row of the Pass column counts as a check, but only a boolean true counts as passed, so the
// text "True" fails. An empty table or a missing Pass column gives 0 of 0, which callers read as
// not run.
DiagnosticsCount count_diagnostics(const DataTable& report) {
  DiagnosticsCount c;
  if (report.empty() || !report.has_column("Pass")) return c;
  for (const auto& cell : report.column("Pass")) {
    ++c.checks;
    if (cell.is_bool() && cell.as_bool()) ++c.passed;
  }
  return c;
}

// Any model that is not polynomial is named Kriging.
std::string model_name(const pod::MeanModel& model) {
  if (const auto* p = model.polynomial()) return fmt::format("Polynomial of degree {}", p->degree);
  return "Kriging (Gaussian process)";
}

// A key is labelled as a polynomial only when it also carries a degree; otherwise the label is
// "Kriging".
std::string key_label(const pod::ModelKey& key) {
  return key.is_polynomial() && key.degree ? fmt::format("Polynomial, degree {}", *key.degree) : "Kriging";
}

fig::ParagraphStyle note_style() {
  return {.space_after = 10.0, .background = kNoteFill, .border = kNoteBorder, .padding = 7.0};
}

// Keys are escaped and bolded here, but values must already be markup. The table has no header
// row, and the widths are relative (1 : 2.2 by default).
fig::TableBlock key_values(std::vector<std::pair<std::string, std::string>> rows, double first = 1.0,
                           double second = 2.2) {
  fig::TableBlock t;
  for (auto& [k, v] : rows) t.rows.push_back({bold(esc(k)), std::move(v)});
  t.style.header = false;
  t.style.widths = {first, second};
  t.style.size = 9.5;
  return t;
}

// The header is escaped here, but the body rows must already be markup. Empty widths or alignments
// are passed on as they are.
fig::TableBlock grid_of(const std::vector<std::string>& header, std::vector<std::vector<std::string>> rows,
                        std::vector<double> widths = {}, std::vector<fig::HAlign> align = {}) {
  fig::TableBlock t;
  std::vector<std::string> h;
  for (const auto& s : header) h.push_back(esc(s));
  t.rows.push_back(std::move(h));
  for (auto& r : rows) t.rows.push_back(std::move(r));
  t.style.widths = std::move(widths);
  t.style.align = std::move(align);
  return t;
}

// Numbers get four significant digits, e.g. 0.123456 becomes 0.1235.
std::string cell_text(const Cell& c) {
  if (c.is_missing()) return "";
  if (c.is_number()) return format_number(c.as_double(), ".4g");
  if (c.is_bool()) return c.as_bool() ? "True" : "False";
  return c.to_text();
}

// Holds references to the study and the options, so both must outlive the builder. build moves
// doc_ out, so each builder yields one document.
class ReportBuilder {
 public:
  // doc_ reads name_ and generated_ while it is being initialised. This works only because those
  // members are declared, and so initialised, before doc_.
  ReportBuilder(const SimulationStudy& study, const ReportOptions& options, std::string generated_at)
      : s_(study), o_(options), generated_(std::move(generated_at)),
        name_(options.study_name.empty() ? std::string("Untitled study") : options.study_name),
        doc_({.paper = fig::parse_paper(options.paper),
              .running_title = "PoD qualification report \u2014 " + name_,
              .running_note = "Tessaron " + std::string(kVersion),
              .title = "PoD qualification report: " + name_,
              .author = "",
              .subject = "Probability of Detection study",
              .creator = "Tessaron " + std::string(kVersion),
              .created = generated_}) {}

  // Sections appear in call order. The table of contents is placed after the summary, so the
  // summary comes first in the document.
  fig::Document build() {
    summary();
    doc_.contents();
    data_section();
    diagnostics_section();
    model_section();
    pod_section();
    uncertainty_section();
    reproducibility_section();
    return std::move(doc_);
  }

 private:
  // nullptr when no PoD analysis has run; every section that needs results checks this first.
  const PodResults* result() const { return s_.pod_results ? &*s_.pod_results : nullptr; }
  std::string unit(const std::string& column) const { return unit_of(column, o_); }
  std::string named(const std::string& column) const { return esc(name_with_unit(column, o_)); }
  // A unit is given only for a one-PoI study. With two PoIs, the a-values have no single unit.
  std::string poi_unit() const { return result() && result()->poi_cols.size() == 1 ? unit(result()->poi_cols[0]) : ""; }

  // The study's own figure set, drawn once for the whole report.
  const OrderedMap<std::string, std::shared_ptr<fig::Figure>>& figure_set() {
    // Drawn on first use and kept in figures_, so the model and PoD sections share one drawing of
    // the study's figures.
    if (!figures_) figures_ = s_.draw_figure_set();
    return *figures_;
  }

  // text is markup: callers escape any dynamic part, such as an exception message.
  void missing(const std::string& text) {
    doc_.paragraph("<i>" + text + "</i>", note_style());
  }

  // --- summary ---------------------------------------------------------------
  void summary() {
    doc_.paragraph(bold("PoD qualification report"), {.size = 22, .color = fig::Color{0.0, 0.25, 0.45}, .space_after = 4});
    doc_.paragraph(esc(name_), {.size = 15, .space_after = 2});
    doc_.paragraph(fmt::format("Generated {} by Tessaron {}", readable_time(generated_), kVersion),
                   {.size = 9, .color = kMuted, .space_after = 14});
    doc_.heading("Summary", 1, /*new_page=*/false);

    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Study", esc(name_));
    rows.emplace_back("Outcome (signal)", s_.outcome.empty() ? "<i>none chosen</i>" : named(s_.outcome));
    const PodResults* r = result();
    if (r) {
      rows.emplace_back("Detection threshold", esc(with_unit(r->threshold, unit(s_.outcome))));
      std::vector<std::string> pois;
      for (const auto& p : r->poi_cols) pois.push_back(name_with_unit(p, o_));
      rows.emplace_back(r->poi_cols.size() == 1 ? "Parameter of interest" : "Parameters of interest",
                        list_or(pois, "none"));
      std::vector<std::string> nuisances;
      for (const auto& n : r->nuisance_cols) nuisances.push_back(name_with_unit(n, o_));
      rows.emplace_back("Nuisances (integrated over)", list_or(nuisances, "none"));
      std::vector<std::string> slices;
      for (const auto& [name, value] : r->slice_values) slices.push_back(fmt::format("{} = {}", name, with_unit(value, unit(name))));
      rows.emplace_back("Held at slice values", list_or(slices, "none"));
      // An unset flag counts as chosen by cross-validation.
      rows.emplace_back("Mean model", esc(model_name(r->mean_model)) + (r->mean_model.forced_model_.value_or(false)
                                                                              ? " (chosen by the user)"
                                                                              : " (best by cross-validation)"));
      rows.emplace_back("Error distribution", esc(distribution_names(r->dist_info.name).full_name));
      // The a-values exist only for one PoI; two PoIs are sent to Section 4's surface instead.
      if (r->poi_cols.size() == 1) {
        const BoundReading b = read_bound(*r);
        rows.emplace_back("a50", esc(with_unit(r->a50, poi_unit())));
        rows.emplace_back("a90", esc(with_unit(r->a90, poi_unit())));
        rows.emplace_back("a90/95", b.bounded ? bold(esc(with_unit(b.a90_95, poi_unit()))) + " \u2014 " + esc(b.method)
                                              : "<i>no bootstrap has been run</i>");
      } else {
        rows.emplace_back("a50, a90, a90/95", "<i>a two-parameter study gives a PoD surface; see Section 4</i>");
      }
    } else {
      rows.emplace_back("PoD analysis", "<i>not run</i>");
    }
    // Zero checks means the diagnostics never ran, and it is shown as "not run" rather than "0 of
    // 0".
    const DiagnosticsCount dc = count_diagnostics(s_.sufficiency_results);
    rows.emplace_back("Simulation diagnostics", dc.checks == 0 ? "<i>not run</i>"
                                                               : fmt::format("{} of {} checks passed", dc.passed, dc.checks));
    rows.emplace_back("Data", fmt::format("{} rows used of {} ({} removed)", s_.clean_data.n_rows(), s_.data.n_rows(),
                                          s_.removed_data.n_rows()));
    doc_.table(key_values(std::move(rows)));
    doc_.paragraph(bold("Verdict: ") + verdict(), {.size = 11, .background = fig::Color{1.0, 0.98, 0.90},
                                                  .border = fig::Color{0.85, 0.70, 0.30}, .padding = 9.0});
  }

  // Cases are tried in order: no analysis; two PoIs with or without a band; one PoI without a
  // bootstrap; a bound that never reaches 0.9; and finally a claimed a90/95. Once results exist,
  // every sentence ends with the diagnostics caution.
  std::string verdict() const {
    const PodResults* r = result();
    if (!r) return "No PoD analysis has been run, so there is no detection capability to qualify yet.";
    const DiagnosticsCount dc = count_diagnostics(s_.sufficiency_results);
    std::string caution;
    if (dc.checks == 0) {
      caution = " The simulation diagnostics were not run, so the data's sufficiency is unchecked.";
    } else if (dc.passed < dc.checks) {
      caution = fmt::format(" Caution: {} of {} simulation diagnostics failed; the data may not support this result.",
                            dc.checks - dc.passed, dc.checks);
    }
    const std::string threshold = esc(with_unit(r->threshold, unit(s_.outcome)));
    if (r->poi_cols.size() == 2) {
      if (!r->curves.ci_lower) {
        return fmt::format("The PoD is a surface over {} and {} at a threshold of {}; no bootstrap has been run, so no "
                           "region can be claimed at 95 % confidence.{}",
                           esc(r->poi_cols[0]), esc(r->poi_cols[1]), threshold, caution);
      }
      return fmt::format("The PoD is a surface over {} and {} at a threshold of {}: flaws inside the a90/95 contour "
                         "of the PoD figure (Section 4) are detected with at least 90 % probability at 95 % "
                         "confidence.{}",
                         esc(r->poi_cols[0]), esc(r->poi_cols[1]), threshold, caution);
    }
    const std::string poi = esc(r->poi_cols[0]);
    const BoundReading b = read_bound(*r);
    if (!b.bounded) {
      return fmt::format("No bootstrap has been run: the fitted PoD reaches 90 % at {} = {}, but no a90/95 can be "
                         "claimed at 95 % confidence until the uncertainty step runs.{}",
                         poi, esc(with_unit(r->a90, poi_unit())), caution);
    }
    // A NaN bound means the lower band never reaches 0.9 on the grid. The studied range is then
    // read from the grid's first column, and stays NaN for an empty grid.
    if (std::isnan(b.a90_95)) {
      double lo = NAN, hi = NAN;
      if (r->X_eval.rows() > 0) {
        lo = r->X_eval.col(0).minCoeff();
        hi = r->X_eval.col(0).maxCoeff();
      }
      return fmt::format("The lower 95 % bound of the PoD never reaches 90 % within the studied range of {} ({} to {}) "
                         "at a threshold of {}: no a90/95 can be claimed from these data.{}",
                         poi, esc(num(lo)), esc(with_unit(hi, poi_unit())), threshold, caution);
    }
    return fmt::format("Flaws with {} of {} or more are detected with a probability of at least 90 % at 95 % "
                       "confidence, at a detection threshold of {}.{}",
                       poi, bold(esc(with_unit(b.a90_95, poi_unit()))), threshold, caution);
  }

  // --- data ------------------------------------------------------------------
  void data_section() {
    doc_.heading("1. Data", 1);
    if (s_.data.empty()) {
      missing("The study holds no data yet.");
      return;
    }
    doc_.heading("1.1 Source", 2);
    // Sums the rows read from files. If the table has more rows, the rest came from a program. For
    // example, 120 rows from files in a table of 150 reports 30 further rows.
    std::int64_t from_files = 0;
    if (s_.data_sources.empty()) {
      doc_.paragraph("The source file was not recorded: the rows were given to the study as a table by a program.");
    } else {
      std::vector<std::vector<std::string>> rows;
      for (const auto& src : s_.data_sources) {
        from_files += src.n_rows;
        // A source without a digest shows "not recorded" in the monospace cell.
        rows.push_back({esc(src.name), "<tt>" + esc(src.sha256.empty() ? std::string("not recorded") : src.sha256) + "</tt>",
                        std::to_string(src.n_rows)});
      }
      // The digest's 64 characters fit one line, so that it can be copied whole.
      auto t = grid_of({"File", "SHA-256 of the file", "Rows"}, std::move(rows), {1.05, 3.7, 0.45},
                       {fig::HAlign::Left, fig::HAlign::Left, fig::HAlign::Right});
      t.style.size = 8.0;
      doc_.table(std::move(t));
      doc_.paragraph("Check a copy of the data with <tt>sha256sum FILE</tt>: the digest must equal the one above.",
                     {.size = 9, .color = kMuted});
    }
    const auto total = static_cast<std::int64_t>(s_.data.n_rows());
    if (!s_.data_sources.empty() && total > from_files) {
      doc_.paragraph(fmt::format("{} further rows were added by a program (a script or the adaptive search), not read "
                                 "from a file.",
                                 total - from_files));
    }

    doc_.heading("1.2 Rows used and removed", 2);
    std::vector<std::string> inputs;
    for (const auto& i : s_.inputs) inputs.push_back(name_with_unit(i, o_));
    doc_.table(key_values({{"Inputs", list_or(inputs, "none")},
                           {"Outcome", s_.outcome.empty() ? "none" : named(s_.outcome)},
                           {"Rows in the study", std::to_string(s_.data.n_rows())},
                           {"Rows used (valid)", s_.clean_data.empty() ? "<i>not validated yet</i>"
                                                                       : std::to_string(s_.clean_data.n_rows())},
                           {"Rows removed", std::to_string(s_.removed_data.n_rows())}}));
    if (s_.removed_data.n_rows() > 0) removed_rows();

    doc_.heading("1.3 Summary statistics", 2);
    // The column list comes from the diagnostics module. The first column holds the variable name
    // and is left-aligned; the rest are right-aligned.
    const auto columns = diagnostics::selected_columns(s_.data, s_.inputs, s_.outcome);
    const DataTable stats = diagnostics::make_summary_table(s_.data, columns);
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < stats.n_rows(); ++i) {
      std::vector<std::string> row;
      for (const auto& c : stats.columns()) {
        std::string text = cell_text(stats.at(i, c));
        // Only the Variable column gets the unit added.
        row.push_back(c == "Variable" ? named(text) : esc(text));
      }
      rows.push_back(std::move(row));
    }
    std::vector<fig::HAlign> align(stats.columns().size(), fig::HAlign::Right);
    if (!align.empty()) align[0] = fig::HAlign::Left;
    doc_.table(grid_of(stats.columns(), std::move(rows), {1.8, 0.9, 0.9, 1, 1, 1, 1, 1}, align));
    doc_.paragraph("N (Total) counts every row, N (Valid) the rows whose cell is a finite number; the statistics are "
                   "over the valid cells of all rows.",
                   {.size = 8.5, .color = kMuted});
  }

  // For each removed row, checks every input and the outcome. A column absent from the table is
  // skipped. A missing cell, a non-finite number, text that does not parse or parses to NaN, and
  // text that parses to an infinity each give their own reason.
  void removed_rows() {
    std::vector<std::string> required = s_.inputs;
    required.push_back(s_.outcome);
    std::vector<std::vector<std::string>> rows;
    const DataTable& removed = s_.removed_data;
    for (std::size_t i = 0; i < removed.n_rows() && i < kMaxRemovedRowsListed; ++i) {
      std::vector<std::string> reasons;
      for (const auto& col : required) {
        if (!removed.has_column(col)) continue;
        const Cell& cell = removed.at(i, col);
        if (cell.is_missing()) {
          reasons.push_back(fmt::format("{} is empty", col));
        } else if (cell.is_number()) {
          if (!std::isfinite(cell.as_double())) reasons.push_back(fmt::format("{} is {}", col, cell.to_text()));
        } else {
          // A cell that is neither text nor a number, such as a boolean, gets no parse and is
          // reported as not a number.
          const auto parsed = cell.is_text() ? parse_number(cell.as_text()) : std::nullopt;
          if (!parsed || std::isnan(*parsed)) {
            reasons.push_back(fmt::format("{} is not a number ({})", col, repr(cell.to_text())));
          } else if (!std::isfinite(*parsed)) {
            reasons.push_back(fmt::format("{} is {}", col, cell.to_text()));
          }
        }
      }
      // Used when no required cell shows a fault, so every listed row still has a reason.
      if (reasons.empty()) reasons.push_back("not a complete row of numbers");
      // The row number comes from the table's labels, so it matches the row as the study received
      // it.
      rows.push_back({std::to_string(removed.labels()[i]), esc(fmt::format("{}", fmt::join(reasons, "; ")))});
    }
    doc_.table(grid_of({"Row", "Why it was removed"}, std::move(rows), {0.5, 4.0},
                       {fig::HAlign::Right, fig::HAlign::Left}));
    if (removed.n_rows() > kMaxRemovedRowsListed) {
      doc_.paragraph(fmt::format("\u2026 and {} more rows removed for the same kinds of reasons.",
                                 removed.n_rows() - kMaxRemovedRowsListed),
                     {.size = 9, .color = kMuted});
    }
    doc_.paragraph("Rows are numbered from 0 in the order the study received them.", {.size = 8.5, .color = kMuted});
  }

  // --- diagnostics -------------------------------------------------------------
  void diagnostics_section() {
    doc_.heading("2. Simulation diagnostics", 1);
    const DataTable& rep = s_.sufficiency_results;
    if (rep.empty()) {
      missing("The simulation diagnostics have not been run for this study: nothing shows yet whether the "
              "simulations cover the inputs, support a smooth fit and give stable predictions.");
      return;
    }
    // Built-in thresholds stand in when the study stored none, so the figures and the text use the
    // same limits.
    const auto t = s_.sufficiency_thresholds.value_or(diagnostics::SufficiencyThresholds{});
    doc_.paragraph("Three tests ask whether the simulations suffice for a PoD analysis: the largest empty interval "
                   "of each input relative to its range (coverage), the cross-validated R\u00b2 of a cubic "
                   "polynomial (fit) and the spread of a quadratic surrogate's predictions over 100 seeded "
                   "resamples (bootstrap convergence).");
    doc_.heading("2.1 Report", 2);
    std::vector<std::vector<std::string>> rows;
    // Starts with one entry for the header row, so each data row's fill lines up with its position
    // in the table.
    std::vector<std::optional<fig::Color>> fills{std::nullopt};
    const DiagnosticsCount dc = count_diagnostics(rep);
    for (std::size_t i = 0; i < rep.n_rows(); ++i) {
      // Only a boolean true passes, the same rule count_diagnostics uses, so the colours match the
      // count.
      const bool pass = rep.has_column("Pass") && rep.at(i, "Pass").is_bool() && rep.at(i, "Pass").as_bool();
      // A column the report lacks gives an empty cell instead of an error.
      auto get = [&](const char* c) { return rep.has_column(c) ? esc(cell_text(rep.at(i, c))) : std::string(); };
      rows.push_back({get("Test"), get("Variable"), get("Metric"), get("Value"), get("Threshold"),
                      pass ? fmt::format("<span foreground=\"{}\">\u2713 pass</span>", kPassColour.hex_rgb())
                           : fmt::format("<span foreground=\"{}\"><b>\u2717 fail</b></span>", kFailColour.hex_rgb())});
      fills.push_back(pass ? std::nullopt : std::optional<fig::Color>(fig::Color{1.0, 0.93, 0.93}));
    }
    auto table = grid_of({"Test", "Variable", "Metric", "Value", "Threshold", "Result"}, std::move(rows),
                         {1.5, 1.0, 1.5, 0.8, 0.8, 0.8},
                         {fig::HAlign::Left, fig::HAlign::Left, fig::HAlign::Left, fig::HAlign::Right,
                          fig::HAlign::Right, fig::HAlign::Left});
    table.row_fill = std::move(fills);
    doc_.table(std::move(table));
    doc_.paragraph(fmt::format("{} of {} checks passed. Thresholds: largest gap ratio below {}, mean R\u00b2 above {}, "
                               "average relative spread below {}, largest below {}.",
                               dc.passed, dc.checks, repr(t.max_gap_ratio), repr(t.min_r2_score), repr(t.max_avg_cv),
                               repr(t.max_max_cv)));
    doc_.heading("2.2 Figures", 2);
    std::shared_ptr<fig::Figure> coverage, outcome;
    // Both figures are drawn inside one try. If the second throws, the first is still shown,
    // followed by the note.
    try {
      coverage = diagnostics::make_coverage_overview(s_.data, s_.inputs, s_.outcome, t.max_gap_ratio);
      outcome = diagnostics::make_outcome_overview(s_.data, s_.inputs, s_.outcome, rep, t.min_r2_score, t.max_avg_cv,
                                                   t.max_max_cv);
    } catch (const std::exception& e) {
      missing("The diagnostic figures could not be drawn: " + esc(e.what()));
    }
    if (coverage) {
      doc_.figure(coverage, {.caption = "Figure 2.1: Coverage of every input: the points along each input's range; "
                                        "a largest gap at or above the threshold fails the test."});
    }
    if (outcome) {
      doc_.figure(outcome, {.caption = "Figure 2.2: Fit of the cubic surrogate (cross-validated predictions against "
                                       "the outcome) and the bootstrap convergence trace of its relative spread."});
    }
  }

  // --- model -------------------------------------------------------------------
  void model_section() {
    doc_.heading("3. Model", 1);
    const PodResults* r = result();
    if (!r) {
      missing("No model has been fitted: run the PoD analysis (the Model Fit step) first.");
      return;
    }
    const pod::MeanModel& m = r->mean_model;
    doc_.heading("3.1 Candidate models and the choice", 2);
    doc_.paragraph("Every candidate mean model \u2014 polynomials of degree 1 to 10 and, up to 1000 rows, a Kriging "
                   "model \u2014 is scored by 10-fold cross-validation on one seeded split; the lowest mean squared "
                   "error wins.");
    // The relative score is score / best. For example, 0.020 against a best of 0.016 gives 1.250.
    // A best of zero or below shows n/a instead of dividing.
    if (m.cv_scores_ && !m.cv_scores_->empty()) {
      double best = std::numeric_limits<double>::infinity();
      for (const auto& [key, score] : *m.cv_scores_) best = std::min(best, score);
      std::vector<std::vector<std::string>> rows;
      std::vector<std::optional<fig::Color>> fills{std::nullopt};
      const auto used = m.key();
      for (const auto& [key, score] : *m.cv_scores_) {
        std::string note;
        const bool winner = m.cv_winner_ && *m.cv_winner_ == key;
        if (winner) note = "cross-validation winner";
        // A row can carry both notes, giving "cross-validation winner, used".
        if (key == used) note += note.empty() ? "used" : ", used";
        rows.push_back({esc(key_label(key)), esc(format_number(score, ".4g")),
                        esc(best > 0 ? format_number(score / best, ".3f") : std::string("n/a")), esc(note)});
        fills.push_back(key == used ? std::optional<fig::Color>(fig::Color{1.0, 0.95, 0.85}) : std::nullopt);
      }
      auto t = grid_of({"Candidate", "CV mean squared error", "Relative to the best", "Note"}, std::move(rows),
                       {1.6, 1.4, 1.3, 1.7}, {fig::HAlign::Left, fig::HAlign::Right, fig::HAlign::Right, fig::HAlign::Left});
      t.row_fill = std::move(fills);
      doc_.table(std::move(t));
      const auto& figures = figure_set();
      if (figures.contains(kPlotModelSelection)) {
        doc_.figure(figures.at(kPlotModelSelection), {.caption = "Figure 3.1: Cross-validated error of every candidate "
                                                                 "relative to the best, and the scores in best-fit order."});
      }
    } else {
      missing("The model carries no cross-validation scores.");
    }
    // Shown only when the user forced the model and cross-validation recorded a winner to compare
    // it with.
    if (m.forced_model_.value_or(false) && m.cv_winner_) {
      doc_.paragraph(fmt::format("The analysis uses {} although cross-validation preferred {}: the user chose the "
                                 "model's structure.",
                                 esc(model_name(m)), esc(key_label(*m.cv_winner_))));
    }

    doc_.heading("3.2 The chosen model and its equation", 2);
    doc_.paragraph(fmt::format("{} of {}, fitted by {} on {} rows.", bold(esc(model_name(m))),
                               list_or(s_.inputs, "no inputs"),
                               m.is_polynomial() ? "least squares" : "Gaussian-process regression",
                               r->X.rows()));
    const auto pieces = equation_pieces(m, s_.inputs, s_.outcome);
    // The equation pieces are joined with spaces. The hanging indent lines up wrapped lines under
    // the first.
    doc_.paragraph(fmt::format("{}", fmt::join(pieces, " ")),
                   {.size = 10.5, .indent = 12, .space_before = 2, .space_after = 10, .hanging_indent = 28});
    if (const auto* k = m.kriging()) {
      (void)k;
      // The kernel table is shown only when the stored parameters hold a Kriging kernel.
      if (m.model_params_ && std::holds_alternative<pod::KrigingKernel>(*m.model_params_)) {
        const auto& kernel = std::get<pod::KrigingKernel>(*m.model_params_);
        doc_.table(key_values({{"Kernel", "c \u00b7 exp(\u2212\u2016x \u2212 x\u2032\u2016\u00b2 / (2 l\u00b2))"},
                               {"Constant factor c", number_markup(kernel.constant)},
                               {"Length scale l", number_markup(kernel.length_scale)},
                               {"Noise share r", number_markup(kernel.noise_ratio)}}));
      }
    } else {
      doc_.paragraph("Coefficients are in the inputs' own units, written with four significant digits.",
                     {.size = 8.5, .color = kMuted});
    }
    const auto& figures = figure_set();
    if (figures.contains(kPlotSignalModel)) {
      doc_.figure(figures.at(kPlotSignalModel),
                  {.width_fraction = r->poi_cols.size() == 1 ? 0.9 : 0.8,
                   .caption = r->poi_cols.size() == 1
                                  ? "Figure 3.2: The simulations, the mean response and its 95 % prediction band (±2σ) "
                                    "along the PoI, the other inputs at their median or slice value."
                                  : "Figure 3.2: The mean response surface over the two PoIs and the threshold plane."});
    }

    doc_.heading("3.3 Noise model", 2);
    doc_.paragraph(fmt::format("The scatter about the mean is not assumed constant: the local standard deviation "
                               "\u03c3(x) is a Gaussian-kernel average of the squared residuals, with the bandwidth "
                               "chosen by leave-one-out cross-validation: <b>{}</b> (in the inputs' units).",
                               esc(num(r->bandwidth))));
    if (r->bound == "leave-one-out") {
      doc_.paragraph("Under the leave-one-out bound every residual is divided by the square root of its share of the "
                     "error variance (the fit's leverage), so the residuals below have the errors' scale.",
                     {.size = 9, .color = kMuted});
    }
    // noise_figure dereferences the analysis results; that is safe here because r was checked
    // above.
    doc_.figure(noise_figure(s_, o_), {.width_fraction = 0.9,
                                       .caption = "Figure 3.3: Residuals of the mean model and ±2σ of the noise model."});

    doc_.heading("3.4 Error distribution", 2);
    const DistributionNames dn = distribution_names(r->dist_info.name);
    std::vector<std::pair<std::string, std::string>> rows{{"Chosen", esc(dn.full_name) + " (" + esc(r->dist_info.name) + ")"}};
    for (std::size_t i = 0; i < r->dist_info.params.size(); ++i) {
      // Parameters beyond the names known for the distribution are labelled by their 1-based
      // position, e.g. "parameter 3".
      rows.emplace_back(i < dn.params.size() ? dn.params[i] : fmt::format("parameter {}", i + 1),
                        number_markup(r->dist_info.params[i]));
    }
    doc_.paragraph("The residuals divided by their local standard deviation are fitted by six candidate "
                   "distributions (normal, Gumbel for maxima and minima, logistic, Laplace, Student's t) by maximum "
                   "likelihood; the lowest AIC is chosen.");
    doc_.table(key_values(std::move(rows)));
    doc_.figure(distribution_figure(s_), {.width_fraction = 0.95,
                                          .caption = "Figure 3.4: The standardised residuals and the fitted error "
                                                     "distribution."});

    doc_.heading("3.5 Sensitivity", 2);
    if (!r->sobol_indices || r->sobol_indices->empty()) {
      missing("No sensitivity indices were computed for this model.");
    } else {
      std::vector<std::vector<std::string>> srows;
      for (const auto& [name, value] : *r->sobol_indices) {
        // 0.237 is shown as 0.237 and as "23.7 %". A non-finite index shows n/a in both columns.
        srows.push_back({named(name), esc(num(value, "n/a")),
                         esc(std::isfinite(value) ? format_number(100.0 * value, ".1f") + " %" : std::string("n/a"))});
      }
      doc_.paragraph("Total-order Sobol' indices of the mean model: the share of its variance due to each input, "
                     "interactions included, with every input uniform over its range in the data.");
      doc_.table(grid_of({"Input", "Total-order index", "As a share"}, std::move(srows), {2, 1.2, 1.2},
                         {fig::HAlign::Left, fig::HAlign::Right, fig::HAlign::Right}));
      // sensitivity_figure returns nullptr without indices, so the figure is skipped while the
      // table stays.
      if (auto f = sensitivity_figure(s_)) {
        doc_.figure(f, {.width_fraction = 0.75, .caption = "Figure 3.5: Total-order sensitivity indices."});
      }
    }
  }

  // --- PoD ---------------------------------------------------------------------
  void pod_section() {
    doc_.heading("4. Probability of detection", 1);
    const PodResults* r = result();
    if (!r) {
      missing("No PoD analysis has been run.");
      return;
    }
    const bool one = r->poi_cols.size() == 1;
    // With no nuisances, the sentence says nothing varies instead of listing draws.
    doc_.paragraph(fmt::format("A signal above the detection threshold of <b>{}</b> counts as a detection. The PoD at "
                               "each point is the probability that the mean plus the local noise exceeds it, "
                               "averaged over {} and evaluated on a grid of {}.",
                               esc(with_unit(r->threshold, unit(s_.outcome))),
                               r->nuisance_cols.empty() ? std::string("no nuisance (none varies)")
                                                        : "3000 Latin-hypercube draws of " + list_or(r->nuisance_cols, ""),
                               one ? std::string("100 points") : std::string("30 \u00d7 30 points")));
    doc_.heading(one ? "4.1 The PoD curve" : "4.1 The PoD surface", 2);
    const auto& figures = figure_set();
    // Added only when the study's figure set holds a PoD plot.
    if (figures.contains(kPlotPodCurve)) {
      doc_.figure(figures.at(kPlotPodCurve),
                  {.width_fraction = one ? 0.9 : 0.8,
                   .caption = one ? (r->curves.ci_lower ? "Figure 4.1: The PoD with its 95 % confidence band and the "
                                                          "a90/95 point."
                                                        : "Figure 4.1: The PoD (no bootstrap yet, so no band).")
                                  : (r->curves.ci_lower ? "Figure 4.1: The PoD surface and the 0.9 contour of its "
                                                          "lower 95 % bound (a90/95 contour)."
                                                        : "Figure 4.1: The PoD surface and its 0.9 contour.")});
    }
    // The a-values and the table of sampled values exist only for one PoI.
    if (one) {
      const std::string u = poi_unit();
      const BoundReading b = read_bound(*r);
      doc_.table(key_values({{"a50 (PoD reaches 0.5)", esc(with_unit(r->a50, u))},
                             {"a90 (PoD reaches 0.9)", esc(with_unit(r->a90, u))},
                             {"a90/95 (lower 95 % bound reaches 0.9)",
                              b.bounded ? bold(esc(with_unit(b.a90_95, u))) : "<i>no bootstrap has been run</i>"}}));
      curve_values(*r);
    }

    doc_.heading("4.2 Slice values", 2);
    std::vector<std::vector<std::string>> rows;
    for (const auto& name : r->nuisance_cols) {
      std::string range = "n/a";
      // The range comes from the valid rows; a column missing from them shows n/a.
      if (s_.clean_data.has_column(name)) {
        const auto st = s_.clean_data.describe(name);
        range = fmt::format("{} to {}", num(st.min), with_unit(st.max, unit(name)));
      }
      rows.push_back({named(name), "nuisance", esc("integrated over " + range)});
    }
    for (const auto& [name, value] : r->slice_values) {
      rows.push_back({named(name), "held", esc(with_unit(value, unit(name)))});
    }
    if (rows.empty()) {
      doc_.paragraph("Every input is a parameter of interest: nothing is held or integrated over.");
    } else {
      doc_.table(grid_of({"Input", "Role", "Value"}, std::move(rows), {1.5, 1.0, 2.5}));
      doc_.paragraph("Inputs held without a value given are held at the median of their valid rows.",
                     {.size = 8.5, .color = kMuted});
    }

    doc_.heading("4.3 Threshold spectrum", 2);
    std::shared_ptr<fig::Figure> spectrum;
    // spectrum_figure may throw while integrating, which is reported as a note. A nullptr result
    // skips both the paragraph and the figure.
    try {
      spectrum = spectrum_figure(s_, o_);
    } catch (const std::exception& e) {
      missing("The threshold spectrum could not be computed: " + esc(e.what()));
    }
    if (spectrum) {
      doc_.paragraph("How the result moves with the detection threshold: the PoD computed at 100 thresholds across "
                     "the outcome's range with the same model, noise and draws.",
                     {.keep_with_next = true});
      doc_.figure(spectrum, {.width_fraction = 0.9, .caption = "Figure 4.2: The threshold spectrum."});
    }
  }

  void curve_values(const PodResults& r) {
    // Every eleventh grid point: enough to read the curve off the page.
    std::vector<std::vector<std::string>> rows;
    // Bound columns appear only when both bounds exist.
    const bool bounds = r.curves.ci_lower && r.curves.ci_upper;
    const Eigen::Index n = r.X_eval.rows();
    // The step is max(1, (n − 1) / 9). For n = 100 it is 11, giving rows 0, 11, …, 99 (ten rows).
    // For n = 5 it is 1, so all five rows are listed.
    for (Eigen::Index i = 0; i < n; i += std::max<Eigen::Index>(1, (n - 1) / 9)) {
      std::vector<std::string> row{esc(num(r.X_eval(i, 0))), esc(format_number(r.curves.pod(i), ".3f"))};
      if (bounds) {
        row.push_back(esc(format_number((*r.curves.ci_lower)(i), ".3f")));
        row.push_back(esc(format_number((*r.curves.ci_upper)(i), ".3f")));
      }
      rows.push_back(std::move(row));
    }
    std::vector<std::string> header{name_with_unit(r.poi_cols[0], o_), "PoD"};
    if (bounds) {
      header.emplace_back("Lower 95 % bound");
      header.emplace_back("Upper 95 % bound");
    }
    std::vector<fig::HAlign> align(header.size(), fig::HAlign::Right);
    doc_.table(grid_of(header, std::move(rows), {}, align));
  }

  // --- uncertainty -----------------------------------------------------------------
  void uncertainty_section() {
    doc_.heading("5. Uncertainty", 1);
    const PodResults* r = result();
    if (!r) {
      missing("No PoD analysis has been run, so there is no uncertainty to quantify.");
      return;
    }
    doc_.heading("5.1 Bootstrap", 2);
    const BoundReading b = read_bound(*r);
    // Uses the same test as the summary and verdict, so every section agrees on whether a
    // bootstrap ran.
    if (!b.bounded) {
      missing("No bootstrap has been run: the PoD has no confidence bounds and no a90/95 point can be claimed. "
              "Run the uncertainty step (in the window's UQ tab, or with --nboot on the command line).");
    } else {
      doc_.paragraph("The simulation rows are resampled with replacement, the mean model of the same structure is "
                     "refitted, the residuals recomputed and the PoD integrated again in every iteration; the 2.5th "
                     "and 97.5th percentiles at each grid point form the 95 % bounds, and the a90/95 point is where "
                     "the running maximum of the lower bound first reaches 0.9.");
      doc_.table(key_values({{"Iterations", std::to_string(r->n_boot)},
                             {"Seed", r->seed ? std::to_string(*r->seed)
                                              : "unseeded: a rerun gives slightly different bounds"},
                             {"Bound method", esc(b.method)},
                             {"Model structure", esc(model_name(r->mean_model)) + ", held fixed in every iteration"},
                             {"Held fixed", "the bandwidth and the error distribution of the full fit"}}));
    }
    // The coverage heading is renumbered 5.3 when this subsection is present, so the numbering
    // stays consecutive.
    if (r->calibration) {
      doc_.heading("5.2 Calibration of the bound", 2);
      const auto& c = *r->calibration;
      doc_.table(key_values({{"Synthetic studies", std::to_string(c.n_studies)},
                             {"Bootstrap band covered the a90", fmt::format("{} of {} studies", c.n_covered, c.n_studies)},
                             {"Band widened by", esc(num(r->calibrated_factor, "n/a"))},
                             {"Equivalent percentile", esc(num(r->calibrated_level, "n/a") + " %")},
                             {"Calibrated a90/95", esc(with_unit(r->a90_95_calibrated, poi_unit()))}}));
    }
    doc_.heading(r->calibration ? "5.3 Coverage check" : "5.2 Coverage check", 2);
    // Comes from the report's options, not the study: the check is run alongside this report.
    if (o_.coverage_check) {
      const auto& c = *o_.coverage_check;
      doc_.paragraph("Taking the fitted analysis as the truth, synthetic studies were simulated from it and analysed "
                     "the same way; the check counts how often their a90/95 lies at or above the truth's a90.");
      doc_.table(key_values({{"Synthetic studies", std::to_string(c.n_studies)},
                             {"Bootstrap iterations each", std::to_string(c.n_boot)},
                             {"a90 of the fitted PoD", esc(with_unit(c.true_a90, poi_unit()))},
                             {"Covered", fmt::format("{} of {} = {} (exact 95 % interval {} to {})", c.n_covered,
                                                     c.n_studies, format_number(c.coverage, ".3f"),
                                                     format_number(c.interval.lower, ".3f"),
                                                     format_number(c.interval.upper, ".3f"))},
                             {"Median a90/95 \u2212 a90", esc(num(c.median_margin, "n/a"))},
                             {"Verdict", c.interval.upper < pod::kNominalCoverage
                                             ? "<b>the a90/95 covers less often than the promised 95 %</b>"
                                             : "the promised 95 % lies within the interval found"}}));
    } else {
      missing("No coverage check was run with this report. It measures whether the a90/95 keeps its 95 % promise "
              "on data like these; run it with --check-coverage on the command line.");
    }
  }

  // --- reproducibility ----------------------------------------------------------------
  void reproducibility_section() {
    doc_.heading("6. Reproducibility", 1);
    std::vector<std::pair<std::string, std::string>> rows{
        {"Tessaron version", esc(kVersion)},
        {"Build", esc(build_description())},
        {"Report generated", esc(readable_time(generated_))},
    };
    // Shown only when the options name a project file.
    if (!o_.project_file.empty()) rows.emplace_back("Project file", "<tt>" + esc(o_.project_file) + "</tt>");
    doc_.table(key_values(std::move(rows)));

    doc_.heading("6.1 Options of the analysis", 2);
    std::vector<std::pair<std::string, std::string>> opts;
    opts.emplace_back("Inputs", list_or(s_.inputs, "none"));
    opts.emplace_back("Outcome", s_.outcome.empty() ? "none" : esc(s_.outcome));
    // Listed only when the study stored thresholds of its own.
    if (s_.sufficiency_thresholds) {
      const auto& t = *s_.sufficiency_thresholds;
      opts.emplace_back("Diagnostic thresholds",
                        esc(fmt::format("max gap ratio {}, min R\u00b2 {}, max avg CV {}, max max CV {}",
                                        repr(t.max_gap_ratio), repr(t.min_r2_score), repr(t.max_avg_cv),
                                        repr(t.max_max_cv))));
    }
    if (const PodResults* r = result()) {
      opts.emplace_back("Parameters of interest", list_or(r->poi_cols, "none"));
      opts.emplace_back("Nuisances", list_or(r->nuisance_cols, "none"));
      std::vector<std::string> slices;
      for (const auto& [name, value] : r->slice_values) slices.push_back(fmt::format("{} = {}", name, repr(value)));
      opts.emplace_back("Slice values", list_or(slices, "none"));
      opts.emplace_back("Detection threshold", esc(repr(r->threshold)));
      // A forced degree is appended to the model choice, e.g. ", degree 3".
      opts.emplace_back("Model choice", esc(r->model_override) +
                                            (r->force_degree ? fmt::format(", degree {}", *r->force_degree) : std::string()));
      opts.emplace_back("Bootstrap iterations", std::to_string(r->n_boot));
      // The calibrated bound also shows the number of synthetic studies and the seed used to
      // calibrate it.
      opts.emplace_back("Bound", esc(r->bound) + (r->bound == "calibrated"
                                                      ? fmt::format(" ({} studies, seed {})", r->calibration_studies,
                                                                    r->calibration_seed)
                                                      : std::string()));
      opts.emplace_back("Bootstrap seed", r->seed ? std::to_string(*r->seed) : "none (unseeded)");
    } else {
      opts.emplace_back("PoD analysis", "<i>not run</i>");
    }
    opts.emplace_back("Fixed settings",
                      "10-fold cross-validation (seed 42), Kriging restarts (seed 42) up to 1000 rows, polynomial "
                      "degrees 1\u201310, 3000 nuisance draws (1000 per bootstrap iteration, Latin hypercube, seed 42), "
                      "diagnostics resampling (seed 42), sensitivity base sample 1024 (unseeded)");
    doc_.table(key_values(std::move(opts)));

    doc_.heading("6.2 Commands that reproduce it", 2);
    const Commands cmds = reproduction_commands(s_, o_);
    // With no commands the note appears, and the loops below add nothing.
    if (cmds.lines.empty()) {
      missing("There is nothing to reproduce yet: the study holds no data.");
    }
    for (const auto& [caption, command] : cmds.lines) {
      doc_.paragraph(esc(caption), {.space_after = 3});
      // The command is wrapped to the box's width before escaping, so the column count is taken on
      // the plain text.
      doc_.paragraph(esc(wrap_command(command, kCommandColumns)),
                     {.size = 8.5, .monospace = true, .space_after = 8, .background = fig::Color{0.96, 0.96, 0.96},
                      .border = fig::Color{0.85, 0.85, 0.85}, .padding = 5.0});
    }
    for (const auto& note : cmds.notes) doc_.paragraph(esc(note), {.size = 9, .color = kMuted});
  }

  const SimulationStudy& s_;
  const ReportOptions& o_;
  std::string generated_;
  std::string name_;
  fig::Document doc_;
  std::optional<OrderedMap<std::string, std::shared_ptr<fig::Figure>>> figures_;
};

}  // namespace

// Paper names are accepted in any case. A given time must match the pattern over the whole string.
// Unit names must be non-empty, and unit texts must not contain a line break.
void ReportOptions::validate() const {
  std::string lower = paper;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "a4" && lower != "letter") {
    throw InvalidArgument(fmt::format("paper must be 'a4' or 'letter', not {}", repr(paper)));
  }
  // Static, so the pattern is compiled once per process.
  static const std::regex kUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  if (!generated_at.empty() && !std::regex_match(generated_at, kUtc)) {
    throw InvalidArgument(
        fmt::format("generated_at must be a UTC time like 2026-12-16T04:30:00Z, not {}", repr(generated_at)));
  }
  for (const auto& [name, unit] : units) {
    if (name.empty()) throw InvalidArgument("units must name a column: an empty name was given");
    if (unit.find_first_of("\n\r") != std::string::npos) {
      throw InvalidArgument(fmt::format("the unit of {} must be one line, not {}", repr(name), repr(unit)));
    }
  }
}

// A bound needs both bootstrap iterations and a lower band; without them a90_95 is NaN. The method
// text depends on the bound name, and any name other than calibrated or leave-one-out gets the
// plain percentile text.
BoundReading read_bound(const PodResults& r) {
  BoundReading b;
  b.name = r.bound;
  b.bounded = r.n_boot > 0 && r.curves.ci_lower.has_value();
  b.a90_95 = b.bounded ? r.a90_95 : std::numeric_limits<double>::quiet_NaN();
  const std::string resamples = fmt::format("{} resamples", r.n_boot);
  if (r.bound == "calibrated" && r.calibration) {
    b.a90_95 = r.a90_95_calibrated;
    b.method = fmt::format("bootstrap lower band widened \u00d7{} about its median by a coverage check of {} studies "
                           "(the plain 2.5 % band gives {}), {}",
                           num(r.calibrated_factor, "n/a"), r.calibration->n_studies, num(r.a90_95), resamples);
  } else if (r.bound == "leave-one-out") {
    b.method = fmt::format("bootstrap 2.5 % percentile band with leverage-scaled (leave-one-out) residuals, {}",
                           resamples);
  } else {
    b.method = fmt::format("bootstrap 2.5 % percentile band, {}", resamples);
  }
  return b;
}

// Validates before any work. It lower-cases the paper in a copy, since validation accepted any
// case, and leaves the caller's options unchanged. The timestamp defaults to the current UTC time.
std::vector<unsigned char> report_pdf(const SimulationStudy& study, const ReportOptions& options) {
  options.validate();
  const std::string generated = options.generated_at.empty() ? utc_now() : options.generated_at;
  ReportOptions normalised = options;
  std::transform(normalised.paper.begin(), normalised.paper.end(), normalised.paper.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ReportBuilder(study, normalised, generated).build().to_pdf();
}

void write_report(const SimulationStudy& study, const std::filesystem::path& path, const ReportOptions& options) {
  // The PDF is built in full before the file system is touched, so a failing report leaves any
  // existing file as it was.
  const std::vector<unsigned char> bytes = report_pdf(study, options);
  namespace fs = std::filesystem;
  // Always throws, so each call below ends the function.
  auto fail = [&](const std::string& why) -> void {
    throw Error(fmt::format("Cannot write the report {}: {}", path.string(), why));
  };
  if (path.empty() || path.filename().empty()) fail("no file name");
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) fail(fmt::format("the folder {} does not exist", folder.string()));
  // An existing directory or other non-regular file at the path is refused rather than replaced.
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) fail("it exists and is not a file");
  std::random_device rd;
  // The temporary file sits in the same folder under a random hex suffix, e.g.
  // ".report.pdf.tmp-0a1b2c3d". Keeping it in that folder puts the rename within one file system.
  const fs::path temp = folder / fmt::format(".{}.tmp-{:08x}", path.filename().string(), static_cast<unsigned>(rd()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) fail(std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so a failure while flushing is also caught. The partial temporary file
    // is removed before throwing.
    if (!out) {
      const std::string why = std::strerror(errno);
      fs::remove(temp, ec);
      fail(why);
    }
  }
  // The rename swaps the finished file into place, replacing any older report. If it fails, the
  // temporary file is removed.
  fs::rename(temp, path, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(temp, ec);
    fail(why);
  }
}

}  // namespace tessaron::report
