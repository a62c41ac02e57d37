// Validation of simulation data and the sample-sufficiency diagnostics.
//
// `validate_simulation` turns a loosely typed table of simulation runs into
// numbers and splits it into usable and unusable rows; it refuses data sets
// that lack columns, list the outcome among the inputs or keep fewer than 10
// valid rows (ValidationError). `sample_sufficiency` then asks whether the
// data are dense and rich enough for a PoD analysis, by three tests whose
// verdicts form the six-column SufficiencyReport (Test, Variable, Metric,
// Value, Threshold, Pass):
//   - input coverage: the largest empty interval of each input as a fraction
//     of its observed range;
//   - model fit: the cross-validated R^2 of a cubic polynomial surrogate;
//   - bootstrap convergence: the relative spread of a quadratic surrogate's
//     predictions at three probe points over 100 resamples.
// Both random streams (fold shuffle, resamples) are seeded with 42, and the
// parallel parts combine their results in a fixed order, so a table gives
// the same report on every run and with any number of threads. The texts of
// Test and Metric are matched literally by the report's readers.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/ordered_map.hpp"
#include "tessaron/data/table.hpp"

namespace tessaron::diagnostics {

/// The smallest number of valid rows an analysis accepts.
inline constexpr std::size_t kMinValidRows = 10;
/// Resamples of the bootstrap-convergence test inside sample_sufficiency.
inline constexpr int kDefaultBootstraps = 100;
/// Seed of the fold shuffle and of the bootstrap resampling.
inline constexpr std::uint64_t kDiagnosticsSeed = 42;

// Texts of the report, matched literally by its readers.
inline constexpr const char* kTestCoverage = "Input Coverage";
inline constexpr const char* kTestModelFit = "Model Fit (CV)";
inline constexpr const char* kTestBootstrap = "Bootstrap Convergence";
inline constexpr const char* kMetricGap = "Max Gap Ratio";
inline constexpr const char* kMetricR2 = "Mean R2 Score";
inline constexpr const char* kMetricAvgCv = "Avg CV (Rel Std Dev)";
inline constexpr const char* kMetricMaxCv = "Max CV (Rel Std Dev)";

/// The clean rows (required columns as numbers, labels kept) and the removed
/// rows (all given columns, cells as given, labels kept).
struct ValidationResult {
  DataTable clean;
  DataTable removed;
};

/// Checks the required columns (`input_cols` then `outcome_col`), coerces
/// them leniently to numbers and splits the rows into valid and invalid
/// ones. `df` is never changed. Throws ValidationError for an empty table,
/// absent columns, an outcome among the inputs or fewer than 10 valid rows.
[[nodiscard]] ValidationResult validate_simulation(const DataTable& df, const std::vector<std::string>& input_cols,
                                                   const std::string& outcome_col);

/// The pass thresholds of the three tests. Every verdict is strict and
/// compares the unrounded metric.
struct SufficiencyThresholds {
  double max_gap_ratio = 0.2;  ///< coverage passes when the largest gap / range is below this
  double min_r2_score = 0.5;   ///< model fit passes when the mean cross-validated R^2 is above this
  double max_avg_cv = 0.15;    ///< bootstrap passes when the mean relative width is below this
  double max_max_cv = 0.3;     ///< ... and the largest relative width is below this

  /// Throws InvalidArgument naming the first threshold that is not a finite number.
  void validate() const;
};

/// Options of sample_sufficiency.
struct SufficiencyOptions {
  /// True when `df` is already a clean table (numeric, no missing cells).
  bool skip_validation = false;
  SufficiencyThresholds thresholds{};
};

/// One input's coverage record.
struct CoverageRecord {
  double min = 0.0;            ///< smallest value (NaN for no values)
  double max = 0.0;            ///< largest value (NaN when a value is missing)
  double max_gap_ratio = 0.0;  ///< largest gap / range, rounded to 4 decimals
  bool sufficient_coverage = false;
};

/// The model-fit record.
struct ModelFitRecord {
  std::string model_type = "Polynomial (deg=3)";
  int cv_folds = 0;             ///< 5, or 10 when there are more than 50 rows
  double mean_r2_score = 0.0;   ///< rounded to 4 decimals
  bool stable_fit = false;
};

/// The bootstrap-convergence record.
struct BootstrapRecord {
  int bootstrap_iterations = 0;
  double avg_relative_width = 0.0;  ///< rounded to 4 decimals
  double max_relative_width = 0.0;  ///< rounded to 4 decimals
  bool avg_converged = false;
  bool max_converged = false;
  bool converged = false;
};

/// Runs the three tests and returns the SufficiencyReport (one coverage row
/// per input, then the fit row, then the two bootstrap rows; labels 0..).
/// Validates `df` first unless told to skip it (ValidationError propagates;
/// dropped rows are announced). Throws ValidationError for fewer than 10 rows.
[[nodiscard]] DataTable sample_sufficiency(const DataTable& df, const std::vector<std::string>& input_cols,
                                           const std::string& outcome_col, const SufficiencyOptions& options = {});

/// Coverage of each input, keyed by input name in input order. Cells are
/// not cleaned: a missing value gives a missing max and ratio and a failed
/// verdict; a text cell throws WrongType.
[[nodiscard]] OrderedMap<std::string, CoverageRecord> _check_input_coverage(const DataTable& df,
                                                                          const std::vector<std::string>& input_cols,
                                                                          double max_gap_ratio = 0.2);

/// Cross-validated R^2 of the cubic surrogate (folds shuffled with seed 42).
/// Expects numeric columns without missing cells and at least 5 rows.
[[nodiscard]] ModelFitRecord _check_model_fit(const DataTable& df, const std::vector<std::string>& input_cols,
                                              const std::string& outcome_col, double min_r2_score = 0.5);

/// Options of the bootstrap-convergence test.
struct BootstrapOptions {
  int n_bootstraps = kDefaultBootstraps;  ///< number of resamples (at least 1)
  double max_avg_cv = 0.15;
  double max_max_cv = 0.3;
};

/// Relative spread of the quadratic surrogate's predictions at the 10th,
/// 50th and 90th percentile points over seeded resamples. Expects numeric
/// columns without missing cells and at least one row.
[[nodiscard]] BootstrapRecord _check_bootstrap_convergence(const DataTable& df,
                                                           const std::vector<std::string>& input_cols,
                                                           const std::string& outcome_col,
                                                           const BootstrapOptions& options = {});

/// The bootstrap-convergence test's relative widths after each resample.
struct BootstrapTrace {
  std::vector<double> running_avg{};  ///< entry k-1: mean of the three relative widths over resamples 1..k
  std::vector<double> running_max{};  ///< entry k-1: the largest of the three over resamples 1..k
};

/// The relative widths of _check_bootstrap_convergence after 1, 2, ...,
/// `n_bootstraps` resamples: the same seeded draws and fits, so the last
/// entries are the test's metrics before rounding. Both start at 0 (one
/// resample has no spread). Same preconditions as the test.
[[nodiscard]] BootstrapTrace bootstrap_convergence_trace(const DataTable& df, const std::vector<std::string>& input_cols,
                                                         const std::string& outcome_col,
                                                         int n_bootstraps = kDefaultBootstraps);

}  // namespace tessaron::diagnostics
