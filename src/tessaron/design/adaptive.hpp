// Targeted refinement samples: new simulation points that repair the
// specific failures of the sufficiency diagnostics.
//
// `generate_targeted_samples` runs the diagnostics and answers each failure
// with its own strategy: a failed coverage test of an input gets points
// inside that input's largest gap (exploration); a failed model-fit or
// bootstrap test gets the points where a committee of ten bootstrap
// surrogates disagrees most (exploitation, query by committee). Both keep a
// distance from coordinates at which the solver is known to have failed (the
// graveyard). Candidate pools come from unseeded Latin hypercubes, so every
// call proposes different points; the committee is seeded 0..9.
//
// `run_adaptive_search` drives a simulator through an executor in a loop of
// design, simulation, validation, diagnosis and refinement until the
// diagnostics pass, refinement proposes nothing, the iteration budget is
// spent or a wall-clock limit passes (tested only at the start of an
// iteration: a running batch is never interrupted by it). Inputs at which the
// simulator failed (an empty batch, or a missing outcome) go to a graveyard
// that later batches keep away from. A cancel flag (Ctrl-C in the command-line
// tool) ends the search after the current batch with the summary, keeping
// every successful run.
//
// Graveyard rows are read leniently: only the input columns count, texts that
// read as numbers are numbers, and a row whose input cells are missing or
// not numbers marks no region and is skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessaron/data/table.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/runs/executors.hpp"

namespace tessaron::adaptive {

/// Default distance (in units normalised to the joint range of candidates
/// and failures) below which a candidate counts as too close to a failure.
inline constexpr double kDefaultDistanceThreshold = 0.05;
/// Name of the column that says why a point was proposed.
inline constexpr const char* kReasonColumn = "Refinement_Reason";
inline constexpr const char* kReasonUncertainty = "High Model Uncertainty";
/// Candidates scored by the committee.
inline constexpr std::size_t kUncertaintyCandidates = 1000;
/// Committee size; member i resamples with seed i.
inline constexpr int kCommitteeSize = 10;
/// Fresh gap-fill pools drawn at most while filtering against the graveyard.
inline constexpr int kMaxGapDraws = 10;

/// Options of generate_targeted_samples.
struct TargetedSamplesOptions {
  std::int64_t n_new_per_fix = 10;    ///< points per detected issue (at most)
  DataTable failed_data{};            ///< graveyard; no rows means no filtering
  double distance_threshold = kDefaultDistanceThreshold;
  diagnostics::SufficiencyThresholds thresholds{};
};

/// Proposes points for every failed diagnostic: one gap batch per failing
/// input (in input order), then at most one uncertainty batch. Returns the
/// input columns plus Refinement_Reason, labels 0..N-1, or an empty table
/// (no columns) when every test passes. ValidationError of the diagnostics
/// propagates.
[[nodiscard]] DataTable generate_targeted_samples(const DataTable& df, const std::vector<std::string>& input_cols,
                                                  const std::string& outcome_col,
                                                  const TargetedSamplesOptions& options = {});

/// Graveyard and distance threshold of the two strategies.
struct GraveyardOptions {
  DataTable graveyard{};  ///< failed coordinates; no rows means no filtering
  double threshold = kDefaultDistanceThreshold;
};

/// Up to `n` points whose `target_col` lies inside its largest gap in `df`
/// (the first of equal gaps) and whose other inputs span their observed
/// ranges; columns `all_inputs`. n <= 0 gives an empty table with those
/// columns. Throws InvalidArgument when `target_col` is not among
/// `all_inputs` or `df` has fewer than two rows.
[[nodiscard]] DataTable _fill_gaps(const DataTable& df, const std::string& target_col,
                                   const std::vector<std::string>& all_inputs, std::int64_t n,
                                   const GraveyardOptions& options = {});

/// Up to `n` of 1000 candidates over the observed input ranges where the
/// committee's predictions spread most, ordered by ascending spread (the most
/// uncertain last). n <= 0, or no candidate far enough from the graveyard,
/// gives an empty table with the input columns.
[[nodiscard]] DataTable _sample_uncertainty(const DataTable& df, const std::vector<std::string>& input_cols,
                                            const std::string& outcome_col, std::int64_t n,
                                            const GraveyardOptions& options = {});

/// Options of _filter_by_graveyard.
struct FilterOptions {
  double threshold = kDefaultDistanceThreshold;  ///< kept when the nearest failure is strictly farther
};

/// The candidates whose normalised Euclidean distance to every usable
/// graveyard row is greater than the threshold, in order with their labels.
/// A graveyard without rows returns the candidates unchanged. Throws
/// InvalidArgument when a graveyard with rows lacks an input column.
[[nodiscard]] DataTable _filter_by_graveyard(const DataTable& candidates, const DataTable& graveyard,
                                             const std::vector<std::string>& input_cols,
                                             const FilterOptions& options = {});

/// Variable ranges in either form generate_lhs accepts: a map name ->
/// (min, max), or a table with the columns Name, Min and Max.
using Ranges = std::variant<sampling::VariableRanges, DataTable>;

/// Options of run_adaptive_search.
struct AdaptiveSearchOptions {
  /// Successful runs to start from; a table without rows means a cold start
  /// with an initial design of n_start points.
  DataTable existing_data{};
  std::int64_t n_start = 10;  ///< points of the initial design (cold start)
  std::int64_t n_step = 5;    ///< points per failing diagnostic in each batch
  std::int64_t max_iter = 5;  ///< refinement iterations after iteration 0
  /// Wall-clock limit in hours, tested at the start of each iteration; absent: none.
  std::optional<double> max_hours{};
  diagnostics::SufficiencyThresholds thresholds{};
  /// When raised, the search stops after the current batch and prints its
  /// summary. Give the executor the same flag to stop a running batch too.
  const std::atomic<bool>* cancel = nullptr;
  /// Seconds on a monotonic clock; the steady clock when empty.
  std::function<double()> clock{};
};

/// Checks an executor's answer to a batch: nothing to say about an empty
/// result (a failed batch); otherwise throws InvalidArgument when the outcome
/// column or an input column is absent, or the row count differs from the
/// batch's.
void _validate_executor_output(const DataTable& results, const DataTable& expected_samples,
                               const std::vector<std::string>& input_cols, const std::string& outcome_col);

/// Runs the adaptive search and returns the successful runs: the clean table
/// of the last diagnostics when the search converged or refinement proposed
/// nothing, otherwise every successful run gathered (with any extra columns
/// the executor returned). Throws the ValidationError of the validation when
/// fewer than 10 valid runs exist at an iteration, the executor-output errors
/// above, and the design errors of generate_lhs.
DataTable run_adaptive_search(executors::Executor& executor, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col, const Ranges& ranges,
                              const AdaptiveSearchOptions& options = {});

/// The same with a command template, run by a CLIExecutor with the default
/// exchange paths (and the options' cancel flag).
DataTable run_adaptive_search(const std::string& command, const std::vector<std::string>& input_cols,
                              const std::string& outcome_col, const Ranges& ranges,
                              const AdaptiveSearchOptions& options = {});

}  // namespace tessaron::adaptive
