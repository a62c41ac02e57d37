// Data as it enters the library: the table type and the files it is read
// from and written to.
//
// DataTable holds loosely typed cells (numbers, texts, truth values,
// missing) in named columns with row labels; the CSV reader and writer move
// tables between files and memory with bounded work. Everything later in
// the pipeline (runs, design, the study) exchanges data as DataTables.
#pragma once

#include "tessaron/data/csv.hpp"
#include "tessaron/data/table.hpp"
