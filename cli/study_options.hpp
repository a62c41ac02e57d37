// Pieces shared by the study subcommands (diagnose, refine, pod, linear):
// the threshold flags, the data-and-columns flags, loading a CSV or a
// project file into a study, a console
// sink that keeps the library's lines on stdout while remembering why
// validation failed, and the aligned text form of a table.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::cli {

/// The data file (or a project file), its columns and the diagnostic thresholds.
struct StudyArgs {
  std::string data_path;
  std::string project_path;  ///< --project: a saved study in place of the CSV
  std::string outcome;
  std::string inputs;  ///< comma-separated; empty means every other column
  diagnostics::SufficiencyThresholds thresholds{};
  std::string output;  ///< -o path; empty means stdout
};

/// Adds DATA.csv, --outcome, --inputs, --project, the four threshold flags and -o.
void add_study_flags(CLI::App* sub, StudyArgs& args);

/// Adds DATA.csv, --outcome, --inputs and --project: a CSV with its columns,
/// or a project file, which brings its own.
void add_source_flags(CLI::App* sub, StudyArgs& args);

/// Adds --max-gap-ratio, --min-r2, --max-avg-cv and --max-max-cv.
void add_threshold_flags(CLI::App* sub, diagnostics::SufficiencyThresholds& thresholds);

/// Splits "a,b,c" into names (blanks around names are trimmed, empty names
/// refused with InvalidArgument).
[[nodiscard]] std::vector<std::string> split_names(const std::string& list);

/// Reads the CSV and ingests it into `study` with the chosen columns, or
/// opens the project file into `study`. Returns what a later save should
/// keep beside the study (the CSV as read, or the project's extras). Throws
/// InvalidArgument for a missing or doubled source, project::ProjectError
/// for a project that cannot be opened.
project::ProjectExtras load_study(SimulationStudy& study, const StudyArgs& args);

/// While alive, prints every library line on stdout and remembers the
/// message of a "Validation FAILED: " line.
class ValidationWatch {
 public:
  ValidationWatch();
  ~ValidationWatch();
  ValidationWatch(const ValidationWatch&) = delete;
  ValidationWatch& operator=(const ValidationWatch&) = delete;

  /// The message of the last validation failure, if any.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
  console::LineSink previous_;
};

/// The table as aligned text: a header line, then one line per row; text
/// columns left-aligned, numeric columns right-aligned, two blanks between.
[[nodiscard]] std::string aligned_table(const DataTable& table);

}  // namespace tessaron::cli
