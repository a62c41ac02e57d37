// Designing simulation campaigns: where to run the simulator next.
//
// Latin hypercube designs for a first campaign; validation of simulation
// results and the sample-sufficiency diagnostics that say whether they
// suffice; targeted refinement points that repair what the diagnostics
// found; and the adaptive search that loops design, simulation (through an
// executor of runs/) and diagnosis until the data suffice.
#pragma once

#include "tessaron/design/adaptive.hpp"
#include "tessaron/design/diagnostic_plots.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"
