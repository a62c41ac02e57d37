// The qualification report: one PDF that documents a study from its data
// to its a90/95 point, for a reviewer who reads it without the program.
//
// The report is drawn from what the study holds and nothing else: its data
// and where they came from, the diagnostics report, the latest PoD result
// with its fitted models, noise record and curves. It never refits a model,
// so a study opened from a project file gives the same report as the study
// that was saved, whether the window, the command line or Python asks for
// it. A stage that has not run (no diagnostics, no analysis, no bootstrap)
// is said to be missing in its section; the report is still written.
//
// Sections: a summary page with the verdict, the contents, then Data,
// Simulation diagnostics, Model, Probability of detection, Uncertainty and
// Reproducibility (every option and the commands that redo the analysis).
// The pages are laid out and drawn by the figure engine's Document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::report {

/// The file name a report is offered under when the user has not chosen one.
inline constexpr const char* kDefaultFileName = "tessaron_pod_report.pdf";

struct ReportOptions {
  /// The study's name, the report's title; "Untitled study" when empty.
  std::string study_name{};
  /// "a4" or "letter".
  std::string paper = "a4";
  /// Units of columns by name ({"Signal": "dB", "Length": "mm"}). A column
  /// without one here takes the unit its name carries in brackets
  /// ("Length [mm]", "Length (mm)"); otherwise numbers stand alone.
  OrderedMap<std::string, std::string> units{};
  /// The project file the study lives in (a name or path, as the user
  /// would type it): the reproduction commands use it. Empty: none.
  std::string project_file{};
  /// When the report was made, UTC "YYYY-MM-DDTHH:MM:SSZ"; the time of
  /// writing when empty.
  std::string generated_at{};
  /// A coverage check run on the analysis (it is not kept in the study).
  std::optional<pod::CoverageReport> coverage_check{};

  /// Throws InvalidArgument naming the field, its value and the broken rule.
  void validate() const;
};

/// The report as PDF bytes. Throws InvalidArgument for bad options; errors
/// of drawing propagate.
[[nodiscard]] std::vector<unsigned char> report_pdf(const SimulationStudy& study, const ReportOptions& options = {});

/// Writes the report to `path`: the file is the whole report or, when
/// writing fails, left as it was (a temporary file beside it is renamed
/// into place). Throws InvalidArgument for bad options and Error naming the
/// file and the reason when it cannot be written.
void write_report(const SimulationStudy& study, const std::filesystem::path& path, const ReportOptions& options = {});

/// How the a90/95 point of a result was made, read in this one place.
struct BoundReading {
  std::string method;     ///< in words, for the reader ("bootstrap, 2.5 % percentile band of 1000 resamples")
  std::string name;       ///< the result's own name of the bound ("bootstrap", "calibrated", "leave-one-out")
  double a90_95 = 0.0;    ///< the point the verdict relies on (NaN: not reached or no bootstrap)
  bool bounded = false;   ///< a bootstrap ran, so a lower 95 % bound exists
};
[[nodiscard]] BoundReading read_bound(const PodResults& result);

}  // namespace tessaron::report
