// The library's foundation: what every later stage of the pipeline uses.
//
// Error kinds, number and value formatting (the messages' format specs and
// bracketed lists), the insertion-ordered map, the console sink for progress
// lines, seeded random streams and fold splits, descriptive statistics, and
// the version. Nothing here knows about tables, studies or PoD.
//
// The library's folders follow the data's way through it, and each may use
// only the folders before it: base, data, runs, pod, trials, design, study,
// project, report (the order is checked by scripts/check_layers.py).
#pragma once

#include "tessaron/base/console.hpp"
#include "tessaron/base/digest.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/ordered_map.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/base/version.hpp"
