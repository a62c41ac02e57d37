// Umbrella header of libtessaron, the study library.
//
// Include this to get the whole public interface. The library's folders
// follow the data's way through it, each using only those before it:
//   base/     errors, formatting, the ordered map, the console sink, random
//             streams, statistics, the version
//   data/     DataTable and the files it is read from and written to
//   runs/     solver executors: functions, commands, per-point and Slurm runs
//   pod/      the PoD statistics engine (mean models, noise, distributions,
//             integration, bootstrap bounds, sensitivity, linear a-hat)
//   trials/   PoD from physical inspection trials
//   design/   designs, validation and sufficiency diagnostics, refinement
//             points and the adaptive search
//   study/    SimulationStudy, its results, the result figures, tz_ui
//   project/  project files
//   report/   the study's qualification report (PDF)
// Programs that want a single stage include its folder's header
// (tessaron/pod/pod.hpp) or a single module's.
#pragma once

#include "tessaron/base/base.hpp"
#include "tessaron/data/data.hpp"
#include "tessaron/design/design.hpp"
#include "tessaron/pod/pod.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/report/report.hpp"
#include "tessaron/runs/runs.hpp"
#include "tessaron/study/study.hpp"
#include "tessaron/trials/trials.hpp"
