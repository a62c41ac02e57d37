// Umbrella header of libtessaron, the study library.
//
// Include this to get the whole public interface: tables and CSV, number
// formatting, errors, the console sink, seeded random streams, the study
// (SimulationStudy), diagnostics, designs and refinement, solver executors
// and the adaptive search, the PoD engine, the classical linear analysis,
// the result figures, and tz_ui, which opens the desktop application.
// Programs that want a single module include its header instead.
#pragma once

#include "tessaron/adaptive.hpp"
#include "tessaron/console.hpp"
#include "tessaron/core.hpp"
#include "tessaron/csv.hpp"
#include "tessaron/diagnostics.hpp"
#include "tessaron/errors.hpp"
#include "tessaron/executors.hpp"
#include "tessaron/format.hpp"
#include "tessaron/gui.hpp"
#include "tessaron/integration.hpp"
#include "tessaron/ordered_map.hpp"
#include "tessaron/plotting.hpp"
#include "tessaron/pod/pod.hpp"
#include "tessaron/random.hpp"
#include "tessaron/sampling.hpp"
#include "tessaron/statistics.hpp"
#include "tessaron/table.hpp"
#include "tessaron/version.hpp"
