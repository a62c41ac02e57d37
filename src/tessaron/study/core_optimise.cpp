// SimulationStudy::optimise: the adaptive search run for a study, whose
// result replaces the study's data.
#include <fmt/format.h>

#include <algorithm>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/design/adaptive.hpp"
#include "tessaron/runs/executors.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {

// Passes the executor and a null command, so optimise_impl runs the executor form of the adaptive
// search.
void SimulationStudy::optimise(executors::Executor& executor, const sampling::VariableRanges& ranges,
                               const OptimiseOptions& options) {
  optimise_impl(&executor, nullptr, ranges, options);
}

// Passes a null executor and the command, so optimise_impl runs the command form of the search.
void SimulationStudy::optimise(const std::string& command, const sampling::VariableRanges& ranges,
                               const OptimiseOptions& options) {
  optimise_impl(nullptr, &command, ranges, options);
}

void SimulationStudy::optimise_impl(executors::Executor* executor, const std::string* command,
                                    const sampling::VariableRanges& ranges, const OptimiseOptions& options) {
  // An empty outcome marks a study with no established outcome. Then outcome_col is required, and
  // the inputs are rebuilt from the keys of ranges, in their iteration order.
  if (outcome.empty()) {
    if (!options.outcome_col) {
      throw InvalidArgument("When running optimise() from a cold start, you must provide an 'outcome_col'.");
    }
    outcome = *options.outcome_col;
    inputs.clear();
    for (const auto& [name, range] : ranges) inputs.push_back(name);
  } else if (options.outcome_col && *options.outcome_col != outcome) {
    // An established outcome always wins; a different outcome_col only produces this note.
    console::print(fmt::format("Note: Using established outcome '{}' (ignoring '{}').", outcome, *options.outcome_col));
  }

  // The keys and inputs are compared as sets, since both copies are sorted and deduplicated. So
  // keys {b, a} match inputs {a, b}, and {a, a, b} also matches {a, b}.
  std::vector<std::string> keys;
  for (const auto& [name, range] : ranges) keys.push_back(name);
  std::vector<std::string> sorted_keys = keys, sorted_inputs = inputs;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  std::sort(sorted_inputs.begin(), sorted_inputs.end());
  sorted_keys.erase(std::unique(sorted_keys.begin(), sorted_keys.end()), sorted_keys.end());
  sorted_inputs.erase(std::unique(sorted_inputs.begin(), sorted_inputs.end()), sorted_inputs.end());
  if (sorted_keys != sorted_inputs) {
    // The message shows both lists unsorted, as the caller gave them.
    throw InvalidArgument(fmt::format(
        "Variable Mismatch! The keys in your 'ranges' dictionary {} do not match the 'input_cols' {} defined in the "
        "SimulationStudy.",
        repr(keys), repr(inputs)));
  }

  // existing_data is the study's current data, so the search starts from the rows already held.
  const adaptive::AdaptiveSearchOptions search{.existing_data = data,
                                               .n_start = options.n_start,
                                               .n_step = options.n_step,
                                               .max_iter = options.max_iter,
                                               .max_hours = options.max_hours,
                                               .thresholds = options.thresholds,
                                               .cancel = options.cancel};
  // One of the two pointers is set by each public overload. A non-null executor picks that form;
  // otherwise the command is dereferenced.
  const DataTable final_data =
      executor != nullptr ? adaptive::run_adaptive_search(*executor, inputs, outcome, ranges, search)
                          : adaptive::run_adaptive_search(*command, inputs, outcome, ranges, search);
  // overwrite is true and the columns are the established outcome and inputs.
  add_data(final_data, {.outcome_col = outcome, .input_cols = inputs, .overwrite = true});
}

}  // namespace tessaron
