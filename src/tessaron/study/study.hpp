// The study: SimulationStudy, the object a user works with, and what it
// shows.
//
// A study owns one dataset of simulation runs and orchestrates every
// analysis of the earlier stages (diagnostics, refinement, the PoD
// analysis with its caches, the classical linear analysis, the adaptive
// search); its results records, the result figures and their viewer, and
// tz_ui, which opens the desktop application from a program, sit beside it.
#pragma once

#include "tessaron/study/core.hpp"
#include "tessaron/study/gui.hpp"
#include "tessaron/study/plotting.hpp"
#include "tessaron/study/study_results.hpp"
#include "tessaron/study/viewer.hpp"
