// Umbrella header of libtessaron, the study library.
//
// Include this to get the whole public interface: tables and CSV, number
// formatting, errors, the console sink, and the study modules as they are
// added. Programs that want a single module include its header instead.
#pragma once

#include "tessaron/console.hpp"
#include "tessaron/csv.hpp"
#include "tessaron/errors.hpp"
#include "tessaron/format.hpp"
#include "tessaron/ordered_map.hpp"
#include "tessaron/statistics.hpp"
#include "tessaron/table.hpp"
#include "tessaron/version.hpp"
