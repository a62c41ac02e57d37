// The visualisations under the Simulation Diagnostics report, as the
// server's code names them. They live in the library
// (tessaron/design/diagnostic_plots.hpp), which draws the same figures into
// the study's PDF report.
#pragma once

#include "tessaron/design/diagnostic_plots.hpp"

namespace tessaron::app {

using diagnostics::make_coverage_overview;
using diagnostics::make_outcome_overview;
using diagnostics::make_summary_table;
using diagnostics::make_variable_badge;
using diagnostics::make_variable_plot;
using diagnostics::selected_columns;
using diagnostics::VariableBadge;

}  // namespace tessaron::app
