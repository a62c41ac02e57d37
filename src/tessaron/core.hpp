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
// The PoD analysis, its caches and figures are declared by their own
// translation units (core_pod.cpp); `_clear_caches` is the one place that
// empties results and must be extended with every new result field.
//
// A study is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/diagnostics.hpp"
#include "tessaron/ordered_map.hpp"
#include "tessaron/table.hpp"

namespace tessaron {

/// Options of SimulationStudy::add_data.
struct AddDataOptions {
  /// Outcome column; required when initialising or overwriting.
  std::optional<std::string> outcome_col{};
  /// Input columns when initialising; absent means every other column of the
  /// table, in its order. Ignored when appending.
  std::optional<std::vector<std::string>> input_cols{};
  /// Replace the data instead of appending to it.
  bool overwrite = false;
};

/// Options of SimulationStudy::refine.
struct RefineOptions {
  std::int64_t n_points = 10;  ///< new points per detected issue (at most)
  diagnostics::SufficiencyThresholds thresholds{};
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
};

}  // namespace tessaron
