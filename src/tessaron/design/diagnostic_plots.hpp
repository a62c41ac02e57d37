// The pictures of the sufficiency diagnostics: the summary statistics grid,
// the inspector's badge and figure for one column, the coverage overview of
// every input and the two-panel outcome overview (fit of the cubic
// surrogate and the bootstrap convergence trace). The window shows them
// under its diagnostics report, and the study's PDF report prints them.
//
// Everything here is a pure function of a dataset, its column choice,
// thresholds and diagnostics report: nothing is cached and nothing else is
// written. Figures come back unrendered (the caller turns
// them into PNG); a null figure means there is nothing to draw, which the
// page shows as an empty output rather than an error. The coverage overview
// recomputes coverage with the library's own test, and the convergence
// trace replays the library's seeded resampling, so both agree with the
// report they illustrate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figure/figure.hpp"
#include "tessaron/data/table.hpp"

namespace tessaron::diagnostics {

/// Selected columns: the inputs in selector order, then the outcome when one
/// is chosen and not among them; all columns of the dataset when that list
/// is empty.
[[nodiscard]] std::vector<std::string> selected_columns(const DataTable& data, const std::vector<std::string>& input_cols,
                                                        const std::string& outcome_col /* "" = none */);

/// The summary-statistics grid: columns Variable, N (Total), N (Valid), Min,
/// Median, Max, Mean, Std Dev; one row per selected column present in
/// `data`. Counts are whole numbers, the statistics texts (".4g", "N/A"
/// without numeric values, "nan" for the deviation of a single value).
[[nodiscard]] DataTable make_summary_table(const DataTable& data, const std::vector<std::string>& selected);

/// What the inspector's badge shows for one column.
struct VariableBadge {
  enum class Kind { kNone, kPassed, kFailed };
  Kind kind = Kind::kNone;
  std::vector<std::string> failed_tests{};  ///< each Test name once, report order
};

/// kNone when the report has no row for `variable`, kPassed when all its
/// rows pass, else kFailed with the failing tests.
[[nodiscard]] VariableBadge make_variable_badge(const DataTable& report, const std::string& variable);

/// The inspector's figure (8 x 4 in); nullptr when nothing is to be drawn
/// (the variable is not a column of `data`, or the plot type is neither
/// "Distribution" nor "vs Outcome").
[[nodiscard]] std::shared_ptr<figure::Figure> make_variable_plot(const DataTable& data, const std::string& variable,
                                                                 const std::string& plot_type,
                                                                 const std::string& outcome_col /* "" = none */,
                                                                 const DataTable& report);

/// Coverage overview of the whole uploaded dataset (5 x 3 in per panel, at
/// most three panels a row); nullptr when no input is a column of `data`.
/// `max_gap` absent means the threshold could not be read (0.2 is used).
[[nodiscard]] std::shared_ptr<figure::Figure> make_coverage_overview(const DataTable& data,
                                                                     const std::vector<std::string>& input_cols,
                                                                     const std::string& outcome_col,
                                                                     std::optional<double> max_gap);

/// Outcome overview (12 x 5 in, fit panel + bootstrap convergence trace);
/// nullptr without a report, an input or the outcome column, or with fewer
/// than 10 complete rows. An absent threshold (unreadable input) leaves out
/// only what shows that threshold.
[[nodiscard]] std::shared_ptr<figure::Figure> make_outcome_overview(
    const DataTable& data, const std::vector<std::string>& input_cols, const std::string& outcome_col,
    const DataTable& report, std::optional<double> min_r2, std::optional<double> avg_cv, std::optional<double> max_cv);

}  // namespace tessaron::diagnostics
