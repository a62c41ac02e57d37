// Project files: a study saved to disk and opened again later.
//
// A project file (NAME.tessaron) is one SQLite database. It holds the data
// table as it came (cells as uploaded, in row order), the study's column
// roles, its validated data, diagnostics report, fitted models, analysis
// results and the settings that produced them, so that opening it restores
// the study as it was without fitting anything again. Beside the study a
// caller may keep its own state: the window keeps the page's inputs (design
// ranges, thresholds, slider positions) as a JSON text the library stores
// and returns unread.
//
// Saving never damages the previous file: the new content is written to a
// temporary file in the same folder, synced and renamed over the old one.
// Opening checks that the file is a project of a schema this build reads; a
// newer, damaged or foreign file is refused with a ProjectError, never a
// crash.
//
// This folder is the last stage of the library: it reads and writes the
// whole study. codec.hpp turns the study's records into bytes and back;
// sqlite.hpp holds SQLite's C interface behind small RAII types. Only this
// header is meant for programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tessaron/data/table.hpp"

namespace tessaron {

class SimulationStudy;

namespace project {

/// The schema this build writes; files of an older schema are read, newer
/// ones are refused.
inline constexpr int kSchemaVersion = 1;

/// The file name extension of project files, with its dot.
inline constexpr const char* kExtension = ".tessaron";

/// A project file could not be written or read; the message names the file
/// and the reason and is fit to show to a user.
class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How a project file was made.
struct ProjectInfo {
  int schema_version = kSchemaVersion;
  std::string tessaron_version;  ///< the version that saved the file
  std::string saved_at;          ///< UTC time, ISO 8601 ("2026-12-16T04:30:00Z")
  std::string data_sha256;       ///< hex SHA-256 of the stored source table's cells
  std::int64_t n_rows = 0;       ///< rows of the source table
};

/// What a caller keeps beside the study.
struct ProjectExtras {
  /// The table as the user supplied it (every column, cells as they came).
  /// Absent: the study's own `data` is the source table.
  std::optional<DataTable> source_table{};
  /// The caller's own state, stored and returned as it is (empty: none).
  std::string app_state_json{};
};

/// A project as read from a file.
struct OpenedProject {
  ProjectInfo info;
  ProjectExtras extras;
};

/// Writes `study` (and `extras`) to `path` atomically: the file at `path`
/// is either the new project or, when anything fails, left as it was.
/// Throws ProjectError (unwritable folder, full disk, ...).
void save(const SimulationStudy& study, const std::filesystem::path& path, const ProjectExtras& extras = {});

/// Reads the project at `path` into `study` (which is replaced entirely)
/// and returns its extras and record. Throws ProjectError for a missing,
/// damaged, foreign or newer file; `study` is untouched then.
OpenedProject open(const std::filesystem::path& path, SimulationStudy& study);

/// The record of a project file without loading its study; throws
/// ProjectError like `open`.
ProjectInfo read_info(const std::filesystem::path& path);

}  // namespace project
}  // namespace tessaron
