// The sizes one session of the page accepts.
//
// Every amount a user can upload or type (file size, rows, columns, the
// design's sample count, ...) is bounded here and refused with a message
// before any work starts; the server passes its settings to each session.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaron::app {

/// Sizes a session accepts: every amount a user can upload or type is
/// bounded, and refused with a message before any work starts. The defaults
/// keep a handful of sessions well inside a 24 GB, 2-core machine.
struct SessionLimits {
  /// Largest upload in bytes.
  std::size_t upload_limit_bytes = 64u * 1024u * 1024u;
  /// Data rows of an upload.
  std::size_t max_rows = 1'000'000;
  /// Columns of an upload.
  std::size_t max_columns = 1'000;
  /// Cells (rows x columns) of an upload: a parsed cell takes 40 bytes.
  std::size_t max_cells = 10'000'000;
  /// Inputs of a study whose diagnostics may run: the model-fit test's cubic
  /// surrogate has (d+3)!/(3! d!) - 1 terms for d inputs.
  std::size_t max_study_inputs = 20;
  /// Samples of an experimental design.
  std::int64_t max_design_count = 100'000;
  /// Variable rows of an experimental design.
  std::size_t max_design_variables = 100;
  /// Samples one "Generate New Samples" may propose.
  std::int64_t max_refine_count = 10'000;
};

}  // namespace tessaron::app
