// SimulationStudy: the workflow object of the study library.
//
// A study owns one dataset of simulation runs: the names of its input
// columns and of its outcome column, the raw rows (`data`), the rows that
// passed validation (`clean_data`) and those that did not (`removed_data`),
// and the latest diagnostics report. Analyses are methods of the class; they
// validate on demand and keep their results in the study. Every change of
// `data` (only `add_data` makes one) returns the study to the Loaded state
// and empties every result, so nothing outlives the data it was computed
// from.
//
// States: Fresh (constructed) -> Loaded (add_data) -> Validated (_validate
// succeeded; clean_data holds >= 10 rows) or Validation failed (clean_data
// empty; the next analysis validates again).
//
// The PoD analysis and its four cache layers are implemented in
// core_pod.cpp: layer 1 holds every fitted mean model with its
// cross-validation scores, layer 2 a noise record per selected model, layer 3
// an integrated curve per configuration and threshold, layer 4 a threshold
// spectrum per configuration. No layer evicts; `_clear_caches` (called by
// `add_data`) is the one place that empties results and must be extended
// with every new result field.
//
// A study is not safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/study/study_results.hpp"

namespace tessaron::figure {
class Figure;
}
namespace tessaron::executors {
class Executor;
}

namespace tessaron {

/// Keys of the study's figure registry.
inline constexpr const char* kPlotModelSelection = "model_selection";
inline constexpr const char* kPlotSignalModel = "signal_model";
inline constexpr const char* kPlotPodCurve = "pod_curve";

/// A file a study's rows came from, so that a report can name it and a
/// reader can check that a file is the one analysed.
struct DataSource {
  std::string name;         ///< the file's name as the user knows it (no folder)
  std::string sha256;       ///< hex SHA-256 of the file's bytes; empty when unknown
  std::int64_t n_rows = 0;  ///< rows it gave the study (add_data sets it)
};

/// Options of SimulationStudy::add_data.
struct AddDataOptions {
  /// Outcome column; required when initialising or overwriting.
  std::optional<std::string> outcome_col{};
  /// Input columns when initialising; absent means every other column of the
  /// table, in its order. Ignored when appending.
  std::optional<std::vector<std::string>> input_cols{};
  /// Replace the data instead of appending to it.
  bool overwrite = false;
  /// The file `df` was read from, kept in `data_sources`; absent: rows from
  /// a program (a script's table, a solver), which no file accounts for.
  std::optional<DataSource> source{};
};

/// Options of SimulationStudy::refine.
struct RefineOptions {
  std::int64_t n_points = 10;  ///< new points per detected issue (at most)
  diagnostics::SufficiencyThresholds thresholds{};
};

/// Options of SimulationStudy::pod.
struct PodOptions {
  /// Inputs whose variation is integrated over (may be empty).
  std::vector<std::string> nuisance_cols{};
  /// Values at which other inputs are held: numbers or texts that read as
  /// numbers. Inputs without a value are held at their clean-data median;
  /// values for PoIs, nuisances or unknown names are ignored.
  OrderedMap<std::string, Cell> slice_values{};
  /// Passed to the noise model; the bandwidth is chosen by leave-one-out
  /// cross-validation whatever its value.
  double bandwidth_ratio = 0.1;
  /// Bootstrap iterations; 0 or less runs no bootstrap.
  int n_boot = 1000;
  /// "auto", "polynomial" or "kriging" (exactly; anything else acts as "auto").
  std::string model_override = "auto";
  /// Polynomial degree to use with "polynomial"; ignored otherwise.
  std::optional<int> force_degree{};
  /// Bootstrap workers: absent or 1 serial, -1 all cores but one, k workers.
  std::optional<int> n_jobs{};
  /// Receives bootstrap progress (iterations done, total); when empty the
  /// bootstrap reports progress on stderr.
  pod::ProgressCallback progress{};
  /// Receives (candidate models scored, candidates in all) while the mean
  /// models are first fitted; empty: no reports.
  pod::SelectionProgress fit_progress{};
  /// Set to true from another thread to stop a running bootstrap.
  const std::atomic<bool>* cancel = nullptr;
  /// Makes the bootstrap repeat: iteration b draws its rows from a stream
  /// seeded by (seed, b), so the same seed gives the same bounds on any
  /// number of workers. Absent (the default): unseeded, every run differs.
  std::optional<std::uint64_t> seed{};
  /// false: the analysis prints no progress lines (on this thread) and the
  /// bootstrap reports no progress on stderr; `progress` is still called.
  /// Default true.
  bool verbose = true;
  /// "bootstrap": the a90/95 point of the bootstrap's 2.5 % band alone.
  /// "calibrated" (one PoI, n_boot > 0): also a90_95_calibrated, from the
  /// lower band widened about the bootstrap median by the smallest factor
  /// that a coverage check of `calibration_studies` synthetic studies (each
  /// with n_boot iterations) finds to cover the a90 in 95 % of them; costs
  /// about that many bootstraps more. "leave-one-out": the whole analysis
  /// (curve, a90, bootstrap, a90/95) with every residual divided by the
  /// square root of its share of the error variance (the fit's leverage,
  /// in each bootstrap resample too) and the error distribution inferred
  /// from those scaled by the local standard deviation without their own
  /// weight, which removes the a90 estimate's optimism; costs one n x n
  /// solve more for Kriging. Any other text is refused.
  std::string bound = "bootstrap";
  int calibration_studies = 200;  ///< synthetic studies of the calibration, at least 1
  std::uint64_t calibration_seed = 42;  ///< makes the calibration repeat
};

/// Options of SimulationStudy::compute_pod_spectrum.
struct SpectrumOptions {
  std::vector<std::string> nuisance_cols{};
  OrderedMap<std::string, Cell> slice_values{};
  int n_threshold_points = 100;  ///< thresholds from the outcome's minimum to its maximum
  double bandwidth_ratio = 0.1;
  std::string model_override = "auto";
  std::optional<int> force_degree{};
};

/// Options of SimulationStudy::optimise.
struct OptimiseOptions {
  /// Outcome column; required when the study has no outcome yet (cold start).
  std::optional<std::string> outcome_col{};
  std::int64_t n_start = 20;  ///< initial design size on a cold start
  std::int64_t n_step = 10;   ///< points per failing diagnostic in each batch
  std::int64_t max_iter = 5;  ///< refinement iterations
  std::optional<double> max_hours{};  ///< wall-clock limit in hours; absent: none
  diagnostics::SufficiencyThresholds thresholds{};
  /// Raised (e.g. on Ctrl-C) to end the search after the current batch.
  const std::atomic<bool>* cancel = nullptr;
};

/// Options of SimulationStudy::linear_pod.
struct LinearPodOptions {
  bool xlog = false;  ///< natural logarithm of the PoI
  bool ylog = false;  ///< natural logarithm of the signal and the threshold
  int n_boot = 1000;  ///< bootstrap iterations, at least 1
  std::optional<int> n_jobs{};  ///< absent or 1: serial; -1: cores - 1; k: k workers
  /// Makes the bootstrap repeat; absent: unseeded.
  std::optional<std::uint64_t> seed{};
  /// Unit of the PoI written after the printed a90/95 ("mm"); empty (the
  /// default): the number alone, since the data carry no units.
  std::string unit{};
};

class SimulationStudy {
 public:
  /// A Fresh study: no data, no results.
  SimulationStudy();

  // --- data ----------------------------------------------------------------
  std::vector<std::string> inputs;  ///< input column names, in given or inferred order
  std::string outcome;              ///< outcome column name
  DataTable data;                   ///< raw rows: `inputs` columns, then `outcome`
  DataTable clean_data;             ///< rows that passed validation (numbers, labels of `data`); empty = not validated or failed
  DataTable removed_data;           ///< rows validation removed, cells as they were
  DataTable sufficiency_results;    ///< latest SufficiencyReport
  /// The files `data` came from, in the order added; initialising or
  /// overwriting starts the list again.
  std::vector<DataSource> data_sources;
  /// The thresholds of the latest report (the report shows them rounded); empty before the first.
  std::optional<diagnostics::SufficiencyThresholds> sufficiency_thresholds;

  // --- analysis results and caches -------------------------------------------
  std::optional<PodResults> pod_results;  ///< latest PoD analysis; empty before the first
  OrderedMap<pod::ModelKey, pod::MeanModel> models_cache;  ///< layer 1: every fitted candidate
  OrderedMap<pod::ModelKey, double> cv_scores_cache;       ///< layer 1: cross-validated MSE per candidate
  std::optional<pod::ModelKey> cv_winner_key;              ///< layer 1: the lowest score
  std::map<pod::ModelKey, NoiseRecord> variance_cache;     ///< layer 2
  std::map<CurveKey, CurveRecord> pod_curves_cache;        ///< layer 3
  std::map<SpectrumKey, SpectrumRecord> threshold_spectrum_cache;  ///< layer 4
  /// Figures of the latest `visualise`: keys model_selection (when the model
  /// carries its scores), signal_model and pod_curve.
  OrderedMap<std::string, std::shared_ptr<figure::Figure>> plots;

  /// The latest classical linear analysis; empty before the first.
  std::optional<ahat::LinearPodResults> linear_pod_results;
  /// Figures of the latest `visualise_linear`: signal_model and pod_curve.
  OrderedMap<std::string, std::shared_ptr<figure::Figure>> linear_plots;

  /// Empties every result of earlier analyses (the diagnostics report and
  /// the analysis caches); leaves the data and column names alone.
  void _clear_caches();

  /// Ingests a table: initialises when there is no data yet or `overwrite`
  /// is set, appends otherwise. Throws InvalidArgument when initialising
  /// without an outcome, when an outcome is also an input or an input is
  /// repeated, or when `df` lacks a required column.
  void add_data(const DataTable& df, const AddDataOptions& options = {});

  /// The inputs, in input order, that are neither PoIs nor nuisances.
  [[nodiscard]] std::vector<std::string> get_unassigned_parameters(
      const std::vector<std::string>& poi_cols, const std::vector<std::string>& nuisance_cols = {}) const;

  /// Minimum, median and maximum (keys min, median, max) of one column of
  /// `clean_data` (or of `data` before validation), read leniently; all NaN
  /// when the column is absent or holds no numbers.
  [[nodiscard]] OrderedMap<std::string, double> get_data_summary(const std::string& col_name) const;

  /// Validates `data` into `clean_data` and `removed_data`. A ValidationError
  /// is printed and leaves `clean_data` empty; other errors propagate.
  void _validate();

  /// Runs the sufficiency diagnostics on the validated data (validating
  /// first when needed), stores the report in `sufficiency_results` and
  /// returns it; an empty table when there is no data or validation fails.
  DataTable diagnose(const diagnostics::SufficiencyThresholds& thresholds = {});

  /// Proposes new simulation points for the failed diagnostics, keeping away
  /// from the removed rows; not stored. An empty table when validation
  /// fails or every test passes.
  [[nodiscard]] DataTable refine(const RefineOptions& options = {});

  // --- PoD analysis (core_pod.cpp) -------------------------------------------

  /// The PoD over one or two PoIs at one detection threshold, integrating
  /// over the nuisances and holding the other inputs at their slice values;
  /// with `n_boot` > 0 also bootstrap bounds and the a90/95 point. Fills the
  /// cache layers 1-3 as needed, stores the result in `pod_results` and
  /// returns it. Throws InvalidArgument for unusable data or arguments.
  PodResults pod(const std::vector<std::string>& poi_cols, double threshold, const PodOptions& options = {});
  PodResults pod(const std::string& poi_col, double threshold, const PodOptions& options = {});

  /// How often the a90/95 point of the latest analysis (one PoI) keeps its
  /// promise: its fitted model taken as the truth, `options.n_studies`
  /// synthetic studies are analysed as it was (pod/coverage.hpp). Throws
  /// InvalidArgument before any analysis or for an analysis of two PoIs.
  [[nodiscard]] pod::CoverageReport check_coverage(const pod::CoverageOptions& options = {}) const;

  /// Re-runs the latest analysis at new slice values with its model pinned
  /// and no bootstrap; nothing when no analysis has run.
  std::optional<PodResults> update_slice(const OrderedMap<std::string, Cell>& slice_values);

  /// The PoD of every grid point at `n_threshold_points` thresholds spanning
  /// the outcome's range (cache layer 4), after a median-threshold `pod`
  /// run that fills layers 1-3. Returns the cached spectrum when one exists.
  SpectrumRecord compute_pod_spectrum(const std::vector<std::string>& poi_cols, const SpectrumOptions& options = {});
  SpectrumRecord compute_pod_spectrum(const std::string& poi_col, const SpectrumOptions& options = {});

  /// Seconds a fit (n_boot 0) or a bootstrap is expected to take, from the
  /// row count and whether the models are cached. `processor_cores` is the
  /// machine's core count (0: ask the system).
  [[nodiscard]] double estimate_compute_time(const std::string& model_type, int n_boot, int n_nuisances,
                                             std::optional<int> n_jobs, int processor_cores = 0) const;

  // --- classical linear analysis (core_linear.cpp) ---------------------------------

  /// The classical â-versus-a analysis of `poi_col` at `threshold` (signal
  /// units): line fit, PoD curve and bootstrap bounds over 100 grid points,
  /// the a90/95 point printed. Stores and returns the record. Throws
  /// InvalidArgument without usable data, for an unknown column, a
  /// logarithm of a value <= 0 or n_boot < 1.
  ahat::LinearPodResults linear_pod(const std::string& poi_col, double threshold, const LinearPodOptions& options = {});

  /// Draws the signal-model and PoD figures of the latest linear analysis
  /// into `linear_plots`; with a non-empty `save_path` saves them as
  /// {save_path}_linear_signal.png and {save_path}_linear_pod.png; with
  /// `show` opens them when a display is available. Prints a notice and
  /// does nothing before the first linear_pod.
  void visualise_linear(bool show = true, const std::optional<std::string>& save_path = std::nullopt);

  // --- adaptive search (core_optimise.cpp) ---------------------------------------

  /// Runs the adaptive search over `ranges` (keys: the study's inputs, or the
  /// new inputs on a cold start) from the study's data, then replaces the
  /// data with the search's result. Throws InvalidArgument on a cold start
  /// without outcome_col and when the range keys differ from the inputs;
  /// errors of the search propagate.
  void optimise(executors::Executor& executor, const sampling::VariableRanges& ranges,
                const OptimiseOptions& options = {});
  /// The same with a command template run by a CLIExecutor.
  void optimise(const std::string& command, const sampling::VariableRanges& ranges,
                const OptimiseOptions& options = {});

  // --- project files (project.cpp) --------------------------------------------

  /// Writes the study to a project file (project.hpp), atomically: the file
  /// at `path` is the new project or, when anything fails, left as it was.
  /// Throws project::ProjectError.
  void save(const std::filesystem::path& path) const;
  /// The study saved in a project file, results and caches as they were
  /// (figures are not stored: `visualise` draws them again). Throws
  /// project::ProjectError for a missing, damaged, foreign or newer file.
  [[nodiscard]] static SimulationStudy open(const std::filesystem::path& path);

  // --- figures (core_visualise.cpp) -------------------------------------------

  /// Draws the figure set of the latest analysis into `plots` (releasing the
  /// previous set): the model-selection chart, the signal figure and the PoD
  /// figure. With a non-empty `save_path` saves them as
  /// {save_path}_model_selection.png, {save_path}_signal.png and
  /// {save_path}_pod.png (directories must exist); with `show` opens them in
  /// the desktop's image viewer when a display is available. Prints a notice
  /// and does nothing when no analysis has run.
  void visualise(bool show = true, const std::optional<std::string>& save_path = std::nullopt);

  /// The figure set `visualise` keeps in `plots`, drawn afresh without
  /// touching the study; empty when no analysis has run.
  [[nodiscard]] OrderedMap<std::string, std::shared_ptr<figure::Figure>> draw_figure_set() const;

  /// The local standard deviation of the noise model along the grid of the
  /// latest analysis of one PoI, every other input at its nuisance median or
  /// slice value; absent for two PoIs or before any analysis.
  [[nodiscard]] std::optional<Eigen::VectorXd> local_std_along_grid() const;

 private:
  void optimise_impl(executors::Executor* executor, const std::string* command, const sampling::VariableRanges& ranges,
                     const OptimiseOptions& options);
  [[nodiscard]] pod::ModelKey select_model_key(const std::string& model_override,
                                               std::optional<int> force_degree) const;
};

}  // namespace tessaron
