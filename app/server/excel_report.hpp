// The PoD report workbook offered for download after an uncertainty run.
//
// An xlsx workbook of up to two sheets: "Summary Metrics" (the labelled
// metrics of the fit and of the uncertainty run, one per row) and "PoD
// Curve Data" (the exported curve table). Cells keep their kind: numbers
// are numeric cells, texts are text cells, truth values boolean cells, and
// missing values (NaN) are left empty. Infinite numbers, which an xlsx
// file cannot hold as numbers, are written as the texts "inf" and "-inf".
// No row-label column is written. The workbook is built in a private
// temporary file (memory-backed where the system allows) and returned as
// bytes, so downloads of several sessions can be built at the same time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessaron/data/table.hpp"

namespace tessaron::app {

/// Bytes of an xlsx workbook: sheet "Summary Metrics" (header Metric, Value;
/// one row per entry) when `summary` is not empty, then sheet "PoD Curve
/// Data" (header = column names; one row per table row) when `curve_data` is
/// given. With neither, the workbook holds one empty default sheet (a
/// workbook cannot be without one). Throws std::runtime_error when the
/// workbook cannot be written.
[[nodiscard]] std::vector<unsigned char> write_pod_report(const std::vector<std::pair<std::string, Cell>>& summary,
                                                          const DataTable* curve_data);

}  // namespace tessaron::app
