/*
 * Manages a study's dataset through loading, validation, diagnostics and refinement proposals.
 * add_data fixes the column names on first load or overwrite, stores only the required columns,
 * then empties clean_data, removed_data and every result. diagnose and refine call _validate
 * lazily whenever clean_data is empty. A ValidationError leaves clean_data empty, so the next call
 * validates again. get_data_summary and get_unassigned_parameters only read state.
 */
#include "tessaron/study/core.hpp"

#include "figure/figure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/design/adaptive.hpp"

namespace tessaron {

// Empties the results at construction just as add_data does later, so a Fresh study starts from
// the same state.
SimulationStudy::SimulationStudy() { _clear_caches(); }

void SimulationStudy::_clear_caches() {
  // The cross-validation scores and winner are left alone: they are read
  // only while models_cache is filled, and overwritten together with it.
  sufficiency_results = DataTable();
  // clean_data and removed_data are not reset here; add_data empties them itself, next to its
  // call.
  sufficiency_thresholds.reset();
  pod_results.reset();
  models_cache.clear();
  variance_cache.clear();
  pod_curves_cache.clear();
  threshold_spectrum_cache.clear();
  plots.clear();
  linear_pod_results.reset();
  linear_plots.clear();
}

void SimulationStudy::add_data(const DataTable& df, const AddDataOptions& options) {
  // An empty study or overwrite takes the initialising path; otherwise input_cols is ignored and
  // the established names are kept.
  const bool initialising = data.empty() || options.overwrite;
  std::vector<std::string> new_inputs = inputs;
  std::string new_outcome = outcome;
  if (initialising) {
    if (!options.outcome_col) {
      throw InvalidArgument("You must provide 'outcome_col' when initializing or overwriting data.");
    }
    new_outcome = *options.outcome_col;
    if (options.input_cols) {
      new_inputs = *options.input_cols;
    } else {
      new_inputs.clear();
      for (const auto& name : df.columns()) {
        if (name != new_outcome) new_inputs.push_back(name);
      }
    }
    inputs = new_inputs;
    outcome = new_outcome;
  } else if (options.outcome_col && *options.outcome_col != outcome) {
    // Appending never changes the outcome; a differing outcome_col only earns this note.
    console::print(fmt::format("Note: Using established outcome '{}' (ignoring '{}').", outcome, *options.outcome_col));
  }

  // An outcome listed among the inputs, or an input named twice, is the
  // validation's to report (the study keeps the names as given); the table
  // holds each required column once, at its first place, so it never
  // carries two columns of one name.
  std::vector<std::string> required = inputs;
  required.push_back(outcome);
  std::vector<std::string> distinct;
  // Example: inputs [a, a] with outcome y give distinct [a, y], so select picks each column once.
  for (const auto& name : required) {
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
  }
  std::vector<std::string> missing;
  for (const auto& name : distinct) {
    if (!df.has_column(name)) missing.push_back(name);
  }
  // A missing column throws before data, data_sources or any cache is touched.
  if (!missing.empty()) throw InvalidArgument(fmt::format("New data is missing required columns: {}", repr(missing)));

  DataTable subset = df.select(distinct);
  if (initialising) {
    data = std::move(subset);
    data_sources.clear();
    console::print(fmt::format("Data initialized/overwritten. Total rows: {}", data.n_rows()));
  } else {
    data = data.append(subset);
    console::print(fmt::format("Data appended. Total rows: {}", data.n_rows()));
  }
  if (options.source) {
    DataSource source = *options.source;
    // n_rows is overwritten with df's row count, whatever the caller set.
    source.n_rows = static_cast<std::int64_t>(df.n_rows());
    data_sources.push_back(std::move(source));
  }
  // Every data change voids validation, so the next analysis runs _validate over the whole table,
  // old rows included.
  clean_data = DataTable();
  removed_data = DataTable();
  _clear_caches();
}

std::vector<std::string> SimulationStudy::get_unassigned_parameters(const std::vector<std::string>& poi_cols,
                                                                    const std::vector<std::string>& nuisance_cols) const {
  std::vector<std::string> out;
  for (const auto& name : inputs) {
    // Example: inputs [a, b, c] with poi [a] and nuisance [c] give [b]; PoI or nuisance names that
    // are not inputs are ignored.
    const bool is_poi = std::find(poi_cols.begin(), poi_cols.end(), name) != poi_cols.end();
    const bool is_nuisance = std::find(nuisance_cols.begin(), nuisance_cols.end(), name) != nuisance_cols.end();
    if (!is_poi && !is_nuisance) out.push_back(name);
  }
  return out;
}

OrderedMap<std::string, double> SimulationStudy::get_data_summary(const std::string& col_name) const {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  OrderedMap<std::string, double> none{{"min", kNaN}, {"median", kNaN}, {"max", kNaN}};
  // After validation the values come from clean_data, before it from the raw data.
  if (data.empty() || !data.has_column(col_name)) return none;
  const DataTable& source = clean_data.empty() ? data : clean_data;
  // to_numeric reads cells leniently and non_missing drops those that are not numbers, so a column
  // of texts yields no values and all NaN.
  const auto values = stats::non_missing(source.select({col_name}).to_numeric().numbers(col_name));
  if (values.empty()) return none;
  return {{"min", *std::min_element(values.begin(), values.end())},
          {"median", stats::median(values)},
          {"max", *std::max_element(values.begin(), values.end())}};
}

void SimulationStudy::_validate() {
  console::print("Running validation...");
  try {
    auto result = diagnostics::validate_simulation(data, inputs, outcome);
    clean_data = std::move(result.clean);
    removed_data = std::move(result.removed);
    console::print(fmt::format("Validation passed. {} valid rows ready.", clean_data.n_rows()));
    if (removed_data.n_rows() > 0) {
      console::print(fmt::format("Warning: {} invalid rows were dropped. See .removed_data", removed_data.n_rows()));
    }
  } catch (const ValidationError& e) {
    console::print(fmt::format("Validation FAILED: {}", e.what()));
    // Only a ValidationError is caught; emptying clean_data makes diagnose, refine and linear_pod
    // validate again on their next call.
    clean_data = DataTable();
  }
}

DataTable SimulationStudy::diagnose(const diagnostics::SufficiencyThresholds& thresholds) {
  if (clean_data.empty()) {
    if (data.empty()) {
      console::print("No data found. Please run add_data() first.");
      return DataTable();
    }
    _validate();
    if (clean_data.empty()) {
      console::print("Cannot run diagnostics because validation failed.");
      return DataTable();
    }
  }
  console::print("Checking sample sufficiency...");
  sufficiency_results = diagnostics::sample_sufficiency(clean_data, inputs, outcome,
                                                        {.skip_validation = true, .thresholds = thresholds});
  sufficiency_thresholds = thresholds;
  return sufficiency_results;
}

DataTable SimulationStudy::refine(const RefineOptions& options) {
  if (clean_data.empty()) {
    console::print("No clean data available. Running validation...");
    _validate();
    if (clean_data.empty()) return DataTable();
  }
  // removed_data is passed as failed_data so proposals keep distance_threshold away from rows that
  // failed validation; the table is returned, not stored.
  return adaptive::generate_targeted_samples(clean_data, inputs, outcome,
                                             {.n_new_per_fix = options.n_points,
                                              .failed_data = removed_data,
                                              .distance_threshold = adaptive::kDefaultDistanceThreshold,
                                              .thresholds = options.thresholds});
}

}  // namespace tessaron
