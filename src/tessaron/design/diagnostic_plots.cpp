/*
 * Builds the tables and figures a diagnostics page shows for a simulation dataset: a per-column
 * summary grid, a pass/fail badge and a single-variable plot for an inspector, a grid of coverage
 * histograms, and a two-panel outcome overview. The sufficiency report is read only through its
 * Test, Variable and Pass columns, plus Metric and Value where present, and a table lacking the
 * first three is treated as no report at all. Columns become numbers leniently, and cells that are
 * not numbers turn into NaN and are dropped. The coverage overview reruns the coverage check
 * itself, and the outcome overview refits a cubic surrogate and reruns the bootstrap trace on the
 * rows the validation keeps. The figure builders return nullptr where nothing can be drawn.
 */
#include "tessaron/design/diagnostic_plots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <span>
#include <utility>

#include "figure/axes.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::diagnostics {
namespace {

namespace fig = tessaron::figure;

// Theme colours of the page, plus the data blue of the figures.
constexpr const char* kPrimary = "#006abc";
constexpr const char* kSuccess = "#107c10";
constexpr const char* kWarning = "#ffb900";
constexpr const char* kDanger = "#d13438";
constexpr const char* kMuted = "#605e5c";
constexpr const char* kDataBlue = "#1f77b4";

// Gap-ratio threshold handed to the coverage check when the caller gives no max_gap.
constexpr double kDefaultMaxGap = 0.2;
// The outcome overview needs at least this many complete rows after cleaning, otherwise it is not
// drawn.
constexpr std::size_t kMinOverviewRows = 10;
// Bootstrap iterations traced in the outcome overview; also the upper x limit of that panel.
constexpr int kTraceIterations = 100;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A column as numbers: numbers stay, texts that read as numbers become
// numbers, everything else is missing (NaN).
std::vector<double> numeric_column(const DataTable& data, const std::string& name) {
  // Selecting the single column first limits the numeric conversion to it, so other columns of the
  // table cannot affect the result.
  return data.select({name}).to_numeric().numbers(name);
}

// Only a text cell can match, so a number whose text form equals `text` does not; likewise only a
// boolean true counts as passed, and any other cell counts as a failure.
bool text_equals(const Cell& cell, std::string_view text) { return cell.is_text() && cell.as_text() == text; }
bool passed(const Cell& cell) { return cell.is_bool() && cell.as_bool(); }
double number_or_nan(const Cell& cell) {
  return cell.is_number() ? cell.as_double() : std::numeric_limits<double>::quiet_NaN();
}

// An empty table, or one missing any of the three columns, is no report, so badges stay at their
// defaults, no gap bands are drawn and no outcome overview is made.
bool is_report(const DataTable& report) {
  return !report.empty() && report.has_column("Test") && report.has_column("Variable") &&
         report.has_column("Pass");
}

// The largest gap between neighbouring sorted values; the lowest pair wins a tie.
std::optional<std::pair<double, double>> largest_gap(std::vector<double> values) {
  // Fewer than two values have no neighbouring pair and hence no gap.
  if (values.size() < 2) return std::nullopt;
  std::sort(values.begin(), values.end());
  // `best` indexes the upper end of the widest pair; it is replaced only on a strictly larger gap,
  // so the lowest pair wins ties. For {0, 1, 3, 5} the gaps are 1, 2, 2 and the result is (1, 3).
  std::size_t best = 1;
  for (std::size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] > values[best] - values[best - 1]) best = i;
  }
  return std::pair{values[best - 1], values[best]};
}

// A coverage row of `variable` that failed.
bool coverage_failed(const DataTable& report, const std::string& variable) {
  // True as soon as one coverage row for the variable lacks a boolean true in Pass; without a
  // usable report no band is ever drawn.
  if (!is_report(report)) return false;
  const auto& test = report.column("Test");
  const auto& var = report.column("Variable");
  const auto& pass = report.column("Pass");
  for (std::size_t i = 0; i < report.n_rows(); ++i) {
    if (text_equals(test[i], diagnostics::kTestCoverage) && text_equals(var[i], variable) && !passed(pass[i])) {
      return true;
    }
  }
  return false;
}

// Evenly spaced points from lo to hi; for lo 0, hi 1 and n 5 they are 0, 0.25, 0.5, 0.75, 1.
// Callers pass 200 or 100.
std::vector<double> linspace(double lo, double hi, int n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = n == 1 ? lo : lo + (hi - lo) * i / (n - 1);
  // Pinning the last point to hi keeps rounding in the step formula from leaving the grid short of
  // the maximum.
  out.back() = hi;
  return out;
}

// Gaussian kernel density with Scott's bandwidth (sample std * n^(-1/5)) at
// `at`; nothing when the bandwidth is not a positive finite number (the
// kernel's covariance is singular, as for constant values).
std::optional<std::vector<double>> gaussian_kde(std::span<const double> values, std::span<const double> at) {
  const double n = static_cast<double>(values.size());
  // Scott's bandwidth: for 32 values with sample std 2 it is 2 * 32^-0.2 = 2 * 0.5 = 1.
  const double h = stats::sample_std(values) * std::pow(n, -0.2);
  // A single value (NaN std) or constant values (zero std) give no density, and the caller then
  // draws only the histogram.
  if (!(std::isfinite(h) && h > 0.0)) return std::nullopt;
  // Dividing by n * h * sqrt(2 pi) makes the summed Gaussian kernels integrate to one, matching
  // the density-scaled histogram.
  const double norm = 1.0 / (n * h * std::sqrt(2.0 * std::numbers::pi));
  std::vector<double> density(at.size());
  for (std::size_t k = 0; k < at.size(); ++k) {
    double sum = 0.0;
    for (double v : values) {
      const double z = (at[k] - v) / h;
      sum += std::exp(-0.5 * z * z);
    }
    density[k] = sum * norm;
  }
  return density;
}

// Least-squares straight line y = a + b x; nothing when x has no spread.
std::optional<std::pair<double, double>> straight_line(std::span<const double> x, std::span<const double> y) {
  // Slope is sxy / sxx and intercept my - b mx; for x {0, 1, 2} and y {1, 3, 5}, sxx = 2 and sxy =
  // 4, giving b = 2 and a = 1.
  const double mx = stats::mean(x), my = stats::mean(y);
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  // The negated comparison also rejects a NaN sxx, and a non-finite sxy means a broken outcome, so
  // no line is drawn in either case.
  if (!(sxx > 0.0) || !std::isfinite(sxy)) return std::nullopt;
  const double b = sxy / sxx;
  return std::pair{my - b * mx, b};
}

// White, slightly translucent rounded box whose edge takes the pass or fail colour of the panel.
fig::TextBox note_box(const fig::Color& edge) {
  return fig::TextBox{.facecolor = fig::Color(1, 1, 1), .edgecolor = edge, .rounded = true, .pad = 0.4, .alpha = 0.9};
}

std::string status_mark(bool ok) { return ok ? "\u2713 Pass" : "\u2717 Fail"; }

}  // namespace

// ---------------------------------------------------------------------------
// Columns and the summary grid

std::vector<std::string> selected_columns(const DataTable& data, const std::vector<std::string>& input_cols,
                                          const std::string& outcome_col) {
  // Inputs in their order, then the outcome appended unless it is empty or already an input; with
  // neither, every column of the data.
  std::vector<std::string> out = input_cols;
  if (!outcome_col.empty() && !contains(out, outcome_col)) out.push_back(outcome_col);
  if (out.empty()) out = data.columns();
  return out;
}

// One row per selected name present in the data, with names not in the data skipped; N (Total) is
// the table's row count and N (Valid) the count of cells that read as numbers.
DataTable make_summary_table(const DataTable& data, const std::vector<std::string>& selected) {
  std::vector<Cell> variable, n_total, n_valid, mins, medians, maxes, means, stds;
  const auto total = static_cast<long long>(data.n_rows());
  for (const auto& name : selected) {
    if (!data.has_column(name)) continue;
    const auto values = stats::non_missing(numeric_column(data, name));
    const std::size_t n = values.size();
    // Every statistic is stored as text with four significant digits, or "N/A" when the column has
    // no numbers, so the statistic columns hold text only.
    auto stat = [n](double v) { return Cell(n == 0 ? std::string("N/A") : format_number(v, ".4g")); };
    variable.emplace_back(name);
    n_total.emplace_back(total);
    n_valid.emplace_back(static_cast<long long>(n));
    if (n == 0) {
      // All five statistic columns get "N/A" here so that every column keeps one entry per
      // variable.
      for (auto* col : {&mins, &medians, &maxes, &means, &stds}) col->push_back(stat(0.0));
      continue;
    }
    mins.push_back(stat(*std::min_element(values.begin(), values.end())));
    medians.push_back(stat(stats::median(values)));
    maxes.push_back(stat(*std::max_element(values.begin(), values.end())));
    means.push_back(stat(stats::mean(values)));
    stds.push_back(stat(stats::sample_std(values)));  // NaN for one value shows as "nan"
  }
  return DataTable::from_columns({{"Variable", std::move(variable)},
                                  {"N (Total)", std::move(n_total)},
                                  {"N (Valid)", std::move(n_valid)},
                                  {"Min", std::move(mins)},
                                  {"Median", std::move(medians)},
                                  {"Max", std::move(maxes)},
                                  {"Mean", std::move(means)},
                                  {"Std Dev", std::move(stds)}});
}

// ---------------------------------------------------------------------------
// Inspector

VariableBadge make_variable_badge(const DataTable& report, const std::string& variable) {
  VariableBadge badge;
  // Without a usable report, or at 358 when no row names the variable, the badge keeps its default
  // kind and no failed tests.
  if (!is_report(report)) return badge;
  const auto& test = report.column("Test");
  const auto& var = report.column("Variable");
  const auto& pass = report.column("Pass");
  bool any = false;
  for (std::size_t i = 0; i < report.n_rows(); ++i) {
    if (!text_equals(var[i], variable)) continue;
    any = true;
    if (passed(pass[i])) continue;
    // Non-text test names are turned into text, and each failed test is listed once in the order
    // first seen.
    const std::string name = test[i].is_text() ? test[i].as_text() : test[i].to_text();
    if (!contains(badge.failed_tests, name)) badge.failed_tests.push_back(name);
  }
  if (!any) return badge;
  badge.kind = badge.failed_tests.empty() ? VariableBadge::Kind::kPassed : VariableBadge::Kind::kFailed;
  return badge;
}

std::shared_ptr<figure::Figure> make_variable_plot(const DataTable& data, const std::string& variable,
                                                   const std::string& plot_type, const std::string& outcome_col,
                                                   const DataTable& report) {
  // Unknown columns and plot types other than the two accepted names draw nothing.
  if (!data.has_column(variable)) return nullptr;
  if (plot_type != "Distribution" && plot_type != "vs Outcome") return nullptr;

  const std::vector<double> column = numeric_column(data, variable);
  const std::vector<double> values = stats::non_missing(column);
  // The band is the largest gap among the non-missing values, drawn only when the report shows a
  // failed coverage row for this variable.
  const std::optional<std::pair<double, double>> band =
      coverage_failed(report, variable) ? largest_gap(values) : std::nullopt;
  auto band_label = [&] {
    return fmt::format("Coverage Gap ({} \u2013 {})", format_number(band->first, ".3g"),
                       format_number(band->second, ".3g"));
  };

  auto figure = fig::Figure::create({.width = 8.0, .height = 4.0});
  fig::Axes& ax = figure->add_subplot();

  // The outcome itself always gets a distribution, even when "vs Outcome" is asked, since plotting
  // it against itself shows nothing.
  const bool distribution = plot_type == "Distribution" || variable == outcome_col;
  if (distribution) {
    if (values.empty()) {
      // A column without a single number has no distribution to draw.
      ax.text(0.5, 0.5, fmt::format("No numeric values in '{}'", variable),
              {.coords = fig::Coords::Axes, .fontsize = 12.0, .color = kMuted, .ha = "center", .va = "center"});
    } else {
      ax.hist(values, {.bins = 25,
                       .density = true,
                       .color = kDataBlue,
                       .edgecolor = fig::Color("white"),
                       .alpha = 0.65,
                       .label = "Distribution"});
      // The density curve needs more than three values, and is skipped when the bandwidth is
      // unusable.
      if (values.size() > 3) {
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        const auto grid = linspace(*lo, *hi, 200);
        if (const auto density = gaussian_kde(values, grid)) {
          ax.plot(grid, *density, {.color = kPrimary, .linewidth = 2.0, .label = "KDE"});
        }
      }
      if (band) ax.axvspan(band->first, band->second, {.color = kDanger, .alpha = 0.15, .label = band_label()});
    }
    ax.set_xlabel(variable);
    ax.set_ylabel("Density");
    ax.set_title(fmt::format("Distribution of '{}'", variable));
  } else {
    // This early return skips the legend, grid and layout steps, since the panel only holds the
    // message.
    if (outcome_col.empty() || !data.has_column(outcome_col)) {
      ax.text(0.5, 0.5, "Outcome column not configured",
              {.coords = fig::Coords::Axes, .fontsize = 12.0, .color = kMuted, .ha = "center", .va = "center"});
      ax.set_axis_off();
      return figure;
    }
    const std::vector<double> outcome = numeric_column(data, outcome_col);
    std::vector<double> x, y;
    // Both vectors come from the rows of the same table, so index i pairs the variable and the
    // outcome of one row.
    for (std::size_t i = 0; i < column.size(); ++i) {
      // Only complete pairs are points; a row without an outcome has nothing to show.
      if (std::isnan(column[i]) || std::isnan(outcome[i])) continue;
      x.push_back(column[i]);
      y.push_back(outcome[i]);
    }
    ax.scatter(x, y, {.color = kDataBlue, .s = 25.0, .alpha = 0.55, .label = "Data"});
    // A trend line needs more than two complete pairs and some spread in x.
    if (x.size() > 2) {
      if (const auto line = straight_line(x, y)) {
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        const auto xs = linspace(*lo, *hi, 100);
        std::vector<double> ys(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = line->first + line->second * xs[i];
        ax.plot(xs, ys, {.color = kDanger, .linewidth = 1.5, .linestyle = "--", .label = "Linear Trend"});
      }
    }
    if (band) ax.axvspan(band->first, band->second, {.color = kDanger, .alpha = 0.12, .label = band_label()});
    ax.set_xlabel(variable);
    ax.set_ylabel(outcome_col);
    ax.set_title(fmt::format("'{}'  vs  '{}'", variable, outcome_col));
  }
  ax.legend({.loc = "best", .fontsize = 8.0});
  ax.grid({.alpha = 0.3});
  figure->tight_layout();
  return figure;
}

// ---------------------------------------------------------------------------
// Coverage overview

std::shared_ptr<figure::Figure> make_coverage_overview(const DataTable& data, const std::vector<std::string>& input_cols,
                                                       const std::string& outcome_col, std::optional<double> max_gap) {
  // Without explicit inputs every column except the outcome counts as an input.
  std::vector<std::string> inputs;
  if (!input_cols.empty()) {
    inputs = input_cols;
  } else {
    for (const auto& name : data.columns()) {
      if (name != outcome_col) inputs.push_back(name);
    }
  }
  // Names the data lacks are dropped; when none remain there is no figure.
  std::erase_if(inputs, [&](const std::string& name) { return !data.has_column(name); });
  if (inputs.empty()) return nullptr;

  OrderedMap<std::string, diagnostics::CoverageRecord> results;
  try {
    results = diagnostics::_check_input_coverage(data, inputs, max_gap.value_or(kDefaultMaxGap));
  } catch (const std::exception&) {
    // A column that cannot be ordered (text) fails the whole computation:
    // every input is then drawn as passing, without bands.
    results = {};
  }

  // Up to three panels per row; for 5 inputs cols is 3 and rows is 2, and the sixth panel is
  // hidden at 494.
  const int n = static_cast<int>(inputs.size());
  const int cols = std::min(n, 3);
  const int rows = (n + cols - 1) / cols;
  auto figure = fig::Figure::create({.width = 5.0 * cols, .height = 3.0 * rows});
  const std::vector<fig::Axes*> panels = figure->subplots(rows, cols);

  for (int i = 0; i < n; ++i) {
    fig::Axes& ax = *panels[static_cast<std::size_t>(i)];
    const std::string& name = inputs[static_cast<std::size_t>(i)];
    const std::vector<double> values = stats::non_missing(numeric_column(data, name));
    const auto it = results.find(name);
    const diagnostics::CoverageRecord* result = it != results.end() ? &it->second : nullptr;
    // An input without a coverage record, as after a failed check, is drawn as passing in green.
    const bool ok = result == nullptr || result->sufficient_coverage;
    const fig::Color colour = ok ? kSuccess : kDanger;
    ax.hist(values, {.bins = 20, .color = colour, .edgecolor = fig::Color("white"), .alpha = 0.55});
    // The band needs at least two values, so largest_gap returns a pair here.
    if (!ok && values.size() > 1) {
      const auto gap = largest_gap(values);
      const double ratio = result != nullptr ? result->max_gap_ratio : 0.0;
      ax.axvspan(gap->first, gap->second,
                 {.color = kWarning, .alpha = 0.4, .label = fmt::format("Gap ratio: {}", format_number(ratio, ".2f"))});
      ax.legend({.loc = "upper right", .fontsize = 7.0});
    }
    ax.set_title(fmt::format("{}  {}", name, ok ? "\u2713" : "\u2717"),
                 {.fontsize = 10.0, .bold = true, .color = colour});
    ax.set_ylabel("Count", {.fontsize = 9.0});
    ax.grid({.alpha = 0.3});
  }
  // Panels beyond the inputs are hidden so the grid shows no empty axes.
  for (std::size_t i = static_cast<std::size_t>(n); i < panels.size(); ++i) panels[i]->set_visible(false);
  figure->tight_layout();
  return figure;
}

// ---------------------------------------------------------------------------
// Outcome overview

std::shared_ptr<figure::Figure> make_outcome_overview(const DataTable& data, const std::vector<std::string>& input_cols,
                                                      const std::string& outcome_col, const DataTable& report,
                                                      std::optional<double> min_r2, std::optional<double> avg_cv,
                                                      std::optional<double> max_cv) {
  // Any missing piece (data, report, inputs, outcome name or outcome column) means no overview.
  if (data.empty() || !is_report(report) || input_cols.empty() || outcome_col.empty() ||
      !data.has_column(outcome_col)) {
    return nullptr;
  }
  std::vector<std::string> required = input_cols;
  required.push_back(outcome_col);
  // Each required name must be present and must not repeat an earlier one; the search covers only
  // the names before index i.
  for (std::size_t i = 0; i < required.size(); ++i) {
    // Absent or repeated columns (the outcome among the inputs) have no overview.
    if (!data.has_column(required[i]) ||
        std::find(required.begin(), required.begin() + static_cast<std::ptrdiff_t>(i), required[i]) !=
            required.begin() + static_cast<std::ptrdiff_t>(i)) {
      return nullptr;
    }
  }
  // The rows the study's validation keeps: numeric conversion, then every
  // incomplete row dropped, order kept (the resampling depends on it).
  const DataTable clean = data.select(required).to_numeric().drop_missing();
  // With fewer than ten complete rows neither the fit nor the bootstrap trace is drawn.
  if (clean.n_rows() < kMinOverviewRows) return nullptr;
  const Eigen::MatrixXd X = clean.to_matrix(input_cols);
  const Eigen::VectorXd y = clean.to_matrix({outcome_col}).col(0);

  // What the report says.
  std::optional<double> r2_value;
  // Defaults: without a model-fit row the left panel shows a pass and no R² note; without
  // bootstrap rows the right panel shows a pass.
  bool fit_ok = true, boot_ok = true;
  std::optional<double> final_avg, final_max;
  {
    const auto& test = report.column("Test");
    const auto& pass = report.column("Pass");
    // Missing Metric or Value columns read as empty cells, so no metric matches and values come
    // out as NaN.
    const std::vector<Cell> empty_cells(report.n_rows());
    const auto& metric = report.has_column("Metric") ? report.column("Metric") : empty_cells;
    const auto& value = report.has_column("Value") ? report.column("Value") : empty_cells;
    bool fit_seen = false;
    for (std::size_t i = 0; i < report.n_rows(); ++i) {
      // Only the first model-fit row is read; later ones are ignored.
      if (text_equals(test[i], diagnostics::kTestModelFit) && !fit_seen) {
        fit_seen = true;
        r2_value = number_or_nan(value[i]);
        fit_ok = passed(pass[i]);
      } else if (text_equals(test[i], diagnostics::kTestBootstrap)) {
        // The bootstrap passes only when every bootstrap row passes, and the first Avg and Max CV
        // rows give the final values shown.
        boot_ok = boot_ok && passed(pass[i]);
        if (text_equals(metric[i], diagnostics::kMetricAvgCv) && !final_avg) final_avg = number_or_nan(value[i]);
        if (text_equals(metric[i], diagnostics::kMetricMaxCv) && !final_max) final_max = number_or_nan(value[i]);
      }
    }
  }

  auto figure = fig::Figure::create({.width = 12.0, .height = 5.0});
  const std::vector<fig::Axes*> panels = figure->subplots(1, 2);

  // Left: actual against predicted for the cubic surrogate on all rows.
  {
    fig::Axes& ax = *panels[0];
    // The cubic is fitted and evaluated on the same rows, so the points show the in-sample fit
    // while the title and note carry the report's cross-validated R².
    const Eigen::VectorXd predicted = pod::fit_polynomial(X, y, 3).predict(X);
    const std::vector<double> actual(y.data(), y.data() + y.size());
    const std::vector<double> pred(predicted.data(), predicted.data() + predicted.size());
    ax.scatter(actual, pred, {.color = kDataBlue, .s = 25.0, .alpha = 0.55, .label = "Simulations", .zorder = 3.0});
    const double lo = std::min(*std::min_element(actual.begin(), actual.end()),
                               *std::min_element(pred.begin(), pred.end()));
    const double hi = std::max(*std::max_element(actual.begin(), actual.end()),
                               *std::max_element(pred.begin(), pred.end()));
    // Five percent of the joint range of actual and predicted values extends the reference
    // diagonal beyond the points on both ends.
    const double pad = 0.05 * (hi - lo);
    const double diag[] = {lo - pad, hi + pad};
    ax.plot(diag, diag, {.color = kDanger, .linewidth = 1.5, .linestyle = "--", .label = "Perfect Fit"});

    const fig::Color status = fit_ok ? kSuccess : kDanger;
    ax.set_title(fmt::format("Model Fit (CV R\u00b2)  \u2014  {}", status_mark(fit_ok)),
                 {.bold = true, .color = status});
    ax.set_xlabel(fmt::format("Actual  '{}'", outcome_col), {.fontsize = 9.0});
    ax.set_ylabel(fmt::format("Predicted  '{}'", outcome_col), {.fontsize = 9.0});
    // The note appears only when the report had a model-fit row; its value may be NaN when the row
    // held no number.
    if (r2_value) {
      std::string note = fmt::format("CV R\u00b2 = {}", format_number(*r2_value, ".3f"));
      if (min_r2) note += fmt::format("\nThreshold > {}", format_number(*min_r2, ".2f"));
      ax.text(0.05, 0.95, std::move(note),
              {.coords = fig::Coords::Axes, .fontsize = 9.0, .ha = "left", .va = "top", .bbox = note_box(status)});
    }
    ax.legend({.loc = "best", .fontsize = 8.0});
    ax.grid({.alpha = 0.3});
  }

  // Right: the running relative widths of the library's own resampling.
  {
    fig::Axes& ax = *panels[1];
    // The trace resamples the same clean rows, in the same order, for 100 iterations and gives the
    // running average and maximum relative spread after each.
    const auto trace = diagnostics::bootstrap_convergence_trace(clean, input_cols, outcome_col, kTraceIterations);
    std::vector<double> iterations(trace.running_avg.size());
    // Iterations are numbered from 1 to match the x limits set at 625.
    for (std::size_t k = 0; k < iterations.size(); ++k) iterations[k] = static_cast<double>(k + 1);
    ax.plot(iterations, trace.running_avg, {.color = kPrimary, .linewidth = 2.0, .label = "Running Avg CV"});
    ax.plot(iterations, trace.running_max,
            {.color = kDataBlue, .linewidth = 1.5, .linestyle = ":", .alpha = 0.75, .label = "Running Max CV"});
    if (avg_cv) {
      ax.axhline(*avg_cv, {.color = kSuccess,
                           .linewidth = 1.2,
                           .linestyle = "--",
                           .alpha = 0.85,
                           .label = fmt::format("Avg Threshold ({})", format_number(*avg_cv, ".2f"))});
    }
    if (max_cv) {
      ax.axhline(*max_cv, {.color = kWarning,
                           .linewidth = 1.2,
                           .linestyle = "--",
                           .alpha = 0.85,
                           .label = fmt::format("Max Threshold ({})", format_number(*max_cv, ".2f"))});
    }
    // A faint band marks the region below the average threshold.
    if (avg_cv) ax.axhspan(0.0, *avg_cv, {.color = kSuccess, .alpha = 0.04});

    const fig::Color status = boot_ok ? kSuccess : kDanger;
    ax.set_title(fmt::format("Bootstrap Convergence  \u2014  {}", status_mark(boot_ok)),
                 {.bold = true, .color = status});
    ax.set_xlabel("Bootstrap Iteration", {.fontsize = 9.0});
    ax.set_ylabel("Relative Std Dev (CV)", {.fontsize = 9.0});
    // The final-value box needs both an average and a maximum CV row in the report.
    if (final_avg && final_max) {
      auto line = [](const char* what, double v, std::optional<double> thresh) {
        std::string s = fmt::format("Final {} CV = {}", what, format_number(v, ".3f"));
        if (thresh) s += fmt::format("  (< {})", format_number(*thresh, ".2f"));
        return s;
      };
      ax.text(0.97, 0.97, line("Avg", *final_avg, avg_cv) + "\n" + line("Max", *final_max, max_cv),
              {.coords = fig::Coords::Axes, .fontsize = 9.0, .ha = "right", .va = "top", .bbox = note_box(status)});
    }
    // The legend is anchored below the top-right text box so the two do not overlap.
    ax.legend({.loc = "upper right", .bbox_to_anchor = fig::Point{0.97, 0.70}, .fontsize = 8.0});
    ax.grid({.alpha = 0.3});
    ax.set_xlim(1.0, static_cast<double>(kTraceIterations));
    // The lower limit is pinned at 0; the upper one stays where autoscaling puts it.
    const double top = ax.get_ylim().second;
    // A non-finite or non-positive upper limit leaves autoscaling untouched.
    if (std::isfinite(top) && top > 0.0) ax.set_ylim(0.0, top);
  }
  figure->tight_layout();
  return figure;
}

}  // namespace tessaron::diagnostics
