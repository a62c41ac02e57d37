/*
 * Checks that a simulation dataset can be analysed and runs the three sample-sufficiency tests on
 * it: the largest gap between sorted values of each input, the cross-validated R^2 of a cubic
 * surrogate, and how much the predictions of a quadratic surrogate at three probe points spread
 * over bootstrap resamples. `sample_sufficiency` ties them together: it checks the thresholds,
 * cleans the data with `validate_simulation` unless told to skip, requires enough rows, runs the
 * tests and writes one report row per verdict. Folds and resamples come from the fixed
 * `kDiagnosticsSeed`, so repeated calls give the same numbers. `_check_bootstrap_convergence` and
 * `bootstrap_convergence_trace` share `bootstrap_probe_predictions`, so with the same resample
 * count the trace's last point matches the test's unrounded widths.
 */
#include "tessaron/design/diagnostics.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::diagnostics {
namespace {

// Fills a fold score or gap ratio until it is computed, and makes every later comparison fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Guards the relative width against a division by zero only; a mean near
// zero still gives a huge width, which is the intended verdict.
constexpr double kRelativeWidthEpsilon = 1e-06;

// Inputs first, then the outcome; repeated names are left in, and the caller filters them out.
std::vector<std::string> required_columns(const std::vector<std::string>& input_cols, const std::string& outcome_col) {
  std::vector<std::string> required = input_cols;
  required.push_back(outcome_col);
  return required;
}

// Copies the listed rows in list order; an index may appear more than once, as in a bootstrap
// draw.
Eigen::MatrixXd gather_rows(const Eigen::MatrixXd& m, const std::vector<std::size_t>& rows) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = m.row(static_cast<Eigen::Index>(rows[i]));
  return out;
}

Eigen::VectorXd gather(const Eigen::VectorXd& v, const std::vector<std::size_t>& rows) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) out(static_cast<Eigen::Index>(i)) = v(static_cast<Eigen::Index>(rows[i]));
  return out;
}

// R^2 of held-out predictions. A held-out part whose outcomes are all equal
// has no variance to explain: it scores 1 when predicted exactly and 0
// otherwise, so a degenerate fold neither breaks the mean nor inflates it.
double r2_score(const Eigen::VectorXd& y, const Eigen::VectorXd& pred) {
  const double ss_res = (y - pred).squaredNorm();
  const double ss_tot = (y.array() - y.mean()).matrix().squaredNorm();
  if (ss_tot == 0.0) return ss_res == 0.0 ? 1.0 : 0.0;
  // Example: y = {1, 2, 3} and pred = {1, 2, 4} give ss_res = 1 and ss_tot = 2, so R^2 = 0.5.
  return 1.0 - ss_res / ss_tot;
}

// Produces the report's Threshold text, the comparison sign and then the value formatted with
// ".2f".
std::string threshold_text(const char* sign, double threshold) {
  return fmt::format("{} {}", sign, format_number(threshold, ".2f"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

ValidationResult validate_simulation(const DataTable& df, const std::vector<std::string>& input_cols,
                                     const std::string& outcome_col) {
  // Runs before any column check, so an empty table is reported as empty and not as missing
  // columns.
  if (df.empty()) {
    throw ValidationError("Input data is not a valid data table or is empty.");
  }
  const auto required = required_columns(input_cols, outcome_col);
  std::vector<std::string> missing;
  for (const auto& name : required) {
    // Each missing name is listed once, in required order, even when the caller passes it twice.
    if (!df.has_column(name) && std::find(missing.begin(), missing.end(), name) == missing.end()) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) throw ValidationError(fmt::format("Missing required columns: {}", repr(missing)));
  // Checked only after every name is known to exist, so a missing column is reported first.
  if (std::find(input_cols.begin(), input_cols.end(), outcome_col) != input_cols.end()) {
    throw ValidationError(fmt::format("Outcome variable '{}' cannot also be an Input variable.", outcome_col));
  }
  // A repeated input would need two columns of one name; a table cannot hold
  // that, and fitting the same column twice is a mistake of the caller.
  for (std::size_t i = 0; i < input_cols.size(); ++i) {
    // Looks only at the entries before position i, so the first repeated name is the one reported.
    if (std::find(input_cols.begin(), input_cols.begin() + static_cast<std::ptrdiff_t>(i), input_cols[i]) !=
        input_cols.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw ValidationError(fmt::format("Input variable '{}' is listed more than once.", input_cols[i]));
    }
  }

  // Only the required columns are converted and checked; other columns neither make a row invalid
  // nor reach the clean table.
  const DataTable converted = df.select(required).to_numeric();
  std::vector<bool> valid(df.n_rows(), true);
  for (const auto& name : required) {
    const auto& cells = converted.column(name);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // An infinite value cannot be fitted: every model and noise estimate
      // it reaches turns to NaN far from here, so its row fails now.
      if (cells[i].is_missing() || !std::isfinite(cells[i].as_double())) valid[i] = false;
    }
  }
  // `invalid` is the complement of `valid`, so every row ends up in exactly one of the two tables.
  std::vector<bool> invalid(valid.size());
  std::transform(valid.begin(), valid.end(), invalid.begin(), [](bool v) { return !v; });

  // Clean rows come from the converted numeric table, while removed rows come from `df` with every
  // column, so they show what was uploaded.
  ValidationResult result{converted.filter(valid), df.filter(invalid)};
  if (result.clean.n_rows() < kMinValidRows) {
    throw ValidationError(fmt::format(
        "Too few valid rows remaining ({}) after cleaning. Analysis requires at least 10 valid data points.",
        result.clean.n_rows()));
  }
  return result;
}

// ---------------------------------------------------------------------------
// Thresholds

void SufficiencyThresholds::validate() const {
  const std::array<std::pair<const char*, double>, 4> fields{{{"max_gap_ratio", max_gap_ratio},
                                                              {"min_r2_score", min_r2_score},
                                                              {"max_avg_cv", max_avg_cv},
                                                              {"max_max_cv", max_max_cv}}};
  for (const auto& [name, value] : fields) {
    if (!std::isfinite(value)) {
      throw InvalidArgument(fmt::format("SufficiencyThresholds.{} must be a finite number, got {}", name, repr(value)));
    }
  }
}

// ---------------------------------------------------------------------------
// The three tests

OrderedMap<std::string, CoverageRecord> _check_input_coverage(const DataTable& df,
                                                            const std::vector<std::string>& input_cols,
                                                            double max_gap_ratio) {
  OrderedMap<std::string, CoverageRecord> out;
  // A name listed twice is measured twice, and insert_or_assign keeps its first position but the
  // last record.
  for (const auto& name : input_cols) {
    std::vector<double> v = df.numbers(name);  // WrongType for text: it cannot be ordered
    // Missing values sort after every number.
    std::sort(v.begin(), v.end(), [](double a, double b) {
      if (std::isnan(a)) return false;
      if (std::isnan(b)) return true;
      return a < b;
    });
    CoverageRecord rec;
    double ratio = kNaN;
    // An input with no values gets a NaN ratio and therefore fails coverage.
    if (v.empty()) {
      rec.min = kNaN;
      rec.max = kNaN;
    } else {
      rec.min = v.front();
      rec.max = v.back();
      // Example: values {0, 1, 5, 10} have gaps 1, 4 and 5 over a range of 10, so the ratio is
      // 0.5, which fails a 0.2 threshold.
      const double range = v.back() - v.front();
      double largest = 0.0;
      bool has_nan_gap = false;
      for (std::size_t i = 1; i < v.size(); ++i) {
        const double gap = v[i] - v[i - 1];
        if (std::isnan(gap)) has_nan_gap = true;
        else largest = std::max(largest, gap);
      }
      // A constant input, or one with a single value, has range 0 and counts as fully covered. A
      // NaN sorted last makes both the range and a gap NaN, so the ratio stays NaN.
      if (range == 0.0) {
        ratio = 0.0;
      } else {
        ratio = has_nan_gap ? kNaN : largest / range;
      }
    }
    rec.max_gap_ratio = round_half_even(ratio, 4);
    rec.sufficient_coverage = ratio < max_gap_ratio;  // false for NaN
    out.insert_or_assign(name, rec);
  }
  return out;
}

ModelFitRecord _check_model_fit(const DataTable& df, const std::vector<std::string>& input_cols,
                                const std::string& outcome_col, double min_r2_score) {
  const Eigen::MatrixXd X = df.to_matrix(input_cols);
  const Eigen::VectorXd y = df.to_matrix({outcome_col}).col(0);
  const std::size_t n = df.n_rows();
  // Ten folds above 50 rows, otherwise five; at the 10-row minimum each held-out fold has two
  // rows.
  const std::size_t k = n > 50 ? 10 : 5;
  const auto folds = kfold_split(n, k, kDiagnosticsSeed);
  // The term matrix (of the unit-free scaled inputs) is built once; every
  // fold fits on a subset of its rows.
  const Eigen::MatrixXd T = pod::expand_terms(pod::input_scaling(X).apply(X), 3);

  // Each fold writes only its own slot, so the parallel loop needs no lock.
  std::vector<double> scores(k, kNaN);
  tbb::parallel_for(std::size_t{0}, k, [&](std::size_t f) {
    const auto train = training_positions(folds, f);
    double intercept = 0.0;
    const Eigen::VectorXd beta = pod::least_squares_with_intercept(gather_rows(T, train), gather(y, train), intercept);
    const Eigen::VectorXd pred = (gather_rows(T, folds[f]) * beta).array() + intercept;
    scores[f] = r2_score(gather(y, folds[f]), pred);
  });
  // An unweighted mean, so a smaller fold counts as much as a larger one.
  const double mean_r2 = stats::mean(scores);

  ModelFitRecord rec;
  rec.cv_folds = static_cast<int>(k);
  rec.mean_r2_score = round_half_even(mean_r2, 4);
  // Strict comparison: a mean equal to the threshold fails.
  rec.stable_fit = mean_r2 > min_r2_score;
  return rec;
}

namespace {

// Resample indices held at once by the bootstrap-convergence test.
constexpr std::size_t kDrawBatchIndices = std::size_t{16} << 20;

// Predictions of the quadratic surrogate at the three probe points (rows)
// for each of `n_bootstraps` seeded resamples (columns, in draw order).
Eigen::MatrixXd bootstrap_probe_predictions(const DataTable& df, const std::vector<std::string>& input_cols,
                                            const std::string& outcome_col, int n_bootstraps) {
  if (n_bootstraps < 1) {
    throw InvalidArgument(fmt::format("n_bootstraps must be at least 1, got {}", n_bootstraps));
  }
  const Eigen::MatrixXd X = df.to_matrix(input_cols);
  const Eigen::VectorXd y = df.to_matrix({outcome_col}).col(0);
  const std::size_t n = df.n_rows();
  if (n == 0) throw InvalidArgument("The bootstrap convergence test needs at least one row");

  // Probe points: the 10th, 50th and 90th percentile of every input.
  constexpr std::array<double, 3> kProbePercentiles{10.0, 50.0, 90.0};
  // Each input takes its own percentile, so probe row 1 holds the median of every input, not a row
  // from the data.
  Eigen::MatrixXd probes(3, X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    std::vector<double> col(X.col(j).data(), X.col(j).data() + X.rows());
    const auto p = stats::percentiles(col, kProbePercentiles);
    for (int i = 0; i < 3; ++i) probes(i, j) = p[static_cast<std::size_t>(i)];
  }
  const pod::InputScaling scaling = pod::input_scaling(X);
  // Probes are scaled with the data's own scaling, so they land where the fitted terms expect
  // them.
  const Eigen::MatrixXd T = pod::expand_terms(scaling.apply(X), 2);
  const Eigen::MatrixXd probe_terms = pod::expand_terms(scaling.apply(probes), 2);

  // One stream serves every resample, drawn in resample order before the
  // fits run in parallel, so the draws never depend on thread scheduling.
  // The draws go in batches: all B x n indices at once would be the largest
  // allocation of the diagnostics on large data (800 MB for a million rows).
  const auto B = static_cast<std::size_t>(n_bootstraps);
  // Example: a million rows gives 16,777,216 / 1,000,000 = 16 resamples per batch; ten million
  // rows gives 1, raised to 8.
  const std::size_t batch = std::clamp<std::size_t>(kDrawBatchIndices / n, 8, B);
  Rng rng(kDiagnosticsSeed);
  // Sized for one batch and reused by every batch.
  std::vector<std::vector<std::size_t>> draws(std::min(batch, B), std::vector<std::size_t>(n));

  Eigen::MatrixXd predictions(3, static_cast<Eigen::Index>(B));
  for (std::size_t first = 0; first < B; first += batch) {
    const std::size_t count = std::min(batch, B - first);
    // Draws run serially and in resample order, so resample j always gets the same indices
    // whatever the batch size.
    for (std::size_t j = 0; j < count; ++j) {
      for (auto& idx : draws[j]) idx = static_cast<std::size_t>(uniform_index(rng, n));
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
      // One buffer per task, reused for every resample in its range, rather than one per resample.
      Eigen::MatrixXd Tb(static_cast<Eigen::Index>(n), T.cols());
      Eigen::VectorXd yb(static_cast<Eigen::Index>(n));
      for (std::size_t j = r.begin(); j != r.end(); ++j) {
        for (std::size_t i = 0; i < n; ++i) {
          const auto src = static_cast<Eigen::Index>(draws[j][i]);
          Tb.row(static_cast<Eigen::Index>(i)) = T.row(src);
          yb(static_cast<Eigen::Index>(i)) = y(src);
        }
        double intercept = 0.0;
        const Eigen::VectorXd beta = pod::least_squares_with_intercept(Tb, yb, intercept);
        // Column first + j keeps the draw order, which the running trace depends on.
        predictions.col(static_cast<Eigen::Index>(first + j)) = (probe_terms * beta).array() + intercept;
      }
    });
  }
  return predictions;
}

// Average and largest relative width (population std / (|mean| + eps)) of
// the three probe points over the first k resamples.
std::pair<double, double> relative_widths(const Eigen::MatrixXd& predictions, Eigen::Index k) {
  // With k = 1 the spread is 0, so the first trace point is always a width of 0.
  std::array<double, 3> widths{};
  for (int i = 0; i < 3; ++i) {
    const Eigen::VectorXd row = predictions.row(i).head(k).transpose();
    const std::span<const double> values(row.data(), static_cast<std::size_t>(row.size()));
    const double s = stats::population_std(values);
    const double m = std::abs(stats::mean(values));
    widths[static_cast<std::size_t>(i)] = s / (m + kRelativeWidthEpsilon);
  }
  // The NaN check in the loop keeps a NaN width from disappearing, as it could with std::max alone
  // depending on its position.
  const double avg = (widths[0] + widths[1] + widths[2]) / 3.0;
  double mx = widths[0];
  for (double w : widths) mx = (std::isnan(w) || std::isnan(mx)) ? kNaN : std::max(mx, w);
  return {avg, mx};
}

}  // namespace

BootstrapRecord _check_bootstrap_convergence(const DataTable& df, const std::vector<std::string>& input_cols,
                                             const std::string& outcome_col, const BootstrapOptions& options) {
  const Eigen::MatrixXd predictions = bootstrap_probe_predictions(df, input_cols, outcome_col, options.n_bootstraps);
  // The test uses every resample; only the trace looks at shorter prefixes.
  const auto [avg, mx] = relative_widths(predictions, predictions.cols());

  BootstrapRecord rec;
  rec.bootstrap_iterations = options.n_bootstraps;
  rec.avg_relative_width = round_half_even(avg, 4);
  rec.max_relative_width = round_half_even(mx, 4);
  // Both flags use strict comparisons, and the overall verdict needs both.
  rec.avg_converged = avg < options.max_avg_cv;
  rec.max_converged = mx < options.max_max_cv;
  rec.converged = rec.avg_converged && rec.max_converged;
  return rec;
}

BootstrapTrace bootstrap_convergence_trace(const DataTable& df, const std::vector<std::string>& input_cols,
                                           const std::string& outcome_col, int n_bootstraps) {
  const Eigen::MatrixXd predictions = bootstrap_probe_predictions(df, input_cols, outcome_col, n_bootstraps);
  BootstrapTrace trace;
  trace.running_avg.reserve(static_cast<std::size_t>(predictions.cols()));
  trace.running_max.reserve(static_cast<std::size_t>(predictions.cols()));
  // Recomputes widths over each prefix of 1..k resamples; the work grows with the square of the
  // resample count.
  for (Eigen::Index k = 1; k <= predictions.cols(); ++k) {
    const auto [avg, mx] = relative_widths(predictions, k);
    trace.running_avg.push_back(avg);
    trace.running_max.push_back(mx);
  }
  return trace;
}

// ---------------------------------------------------------------------------
// The report

DataTable sample_sufficiency(const DataTable& df, const std::vector<std::string>& input_cols,
                             const std::string& outcome_col, const SufficiencyOptions& options) {
  const auto& th = options.thresholds;
  // Thresholds are checked first, so a NaN threshold fails before any data work.
  th.validate();
  DataTable data;
  if (!options.skip_validation) {
    auto result = validate_simulation(df, input_cols, outcome_col);
    if (result.removed.n_rows() > 0) {
      console::print(fmt::format("Note: {} invalid rows were dropped automatically.", result.removed.n_rows()));
    }
    data = std::move(result.clean);
  } else {
    // With validation skipped, the table is used as given: all its columns, and no conversion or
    // dropping of rows.
    data = df;
  }
  // Repeats the row check because the skip path gets no check from validate_simulation.
  if (data.n_rows() < kMinValidRows) {
    throw ValidationError(fmt::format(
        "Insufficient valid data ({} rows). Diagnostics require at least 10 valid data points.", data.n_rows()));
  }

  const auto coverage = _check_input_coverage(data, input_cols, th.max_gap_ratio);
  const auto fit = _check_model_fit(data, input_cols, outcome_col, th.min_r2_score);
  // Always runs kDefaultBootstraps resamples; only the two width thresholds come from the options.
  const auto boot = _check_bootstrap_convergence(
      data, input_cols, outcome_col,
      {.n_bootstraps = kDefaultBootstraps, .max_avg_cv = th.max_avg_cv, .max_max_cv = th.max_max_cv});

  std::vector<Cell> test, variable, metric, value, threshold, pass;
  auto add = [&](const char* t, const std::string& var, const char* m, double v, std::string thr, bool ok) {
    test.emplace_back(t);
    variable.emplace_back(var);
    metric.emplace_back(m);
    value.emplace_back(v);
    threshold.emplace_back(std::move(thr));
    pass.emplace_back(ok);
  };
  // One coverage row per input in input order, then one fit row and two bootstrap rows, so inputs
  // + 3 rows in all.
  for (const auto& [name, rec] : coverage) {
    add(kTestCoverage, name, kMetricGap, rec.max_gap_ratio, threshold_text("<", th.max_gap_ratio),
        rec.sufficient_coverage);
  }
  add(kTestModelFit, outcome_col, kMetricR2, fit.mean_r2_score, threshold_text(">", th.min_r2_score), fit.stable_fit);
  add(kTestBootstrap, outcome_col, kMetricAvgCv, boot.avg_relative_width, threshold_text("<", th.max_avg_cv),
      boot.avg_converged);
  add(kTestBootstrap, outcome_col, kMetricMaxCv, boot.max_relative_width, threshold_text("<", th.max_max_cv),
      boot.max_converged);
  // The column names are the ones the badge and overview plots read, Test, Variable and Pass among
  // them.
  return DataTable::from_columns({{"Test", std::move(test)},
                                  {"Variable", std::move(variable)},
                                  {"Metric", std::move(metric)},
                                  {"Value", std::move(value)},
                                  {"Threshold", std::move(threshold)},
                                  {"Pass", std::move(pass)}});
}

}  // namespace tessaron::diagnostics
