// The command lines that redo a study's analysis with the `tessaron` tool,
// for the report's reproducibility section.
//
// From the data file when the study knows it (one file gave every row),
// from the project file when the report names one, and with a placeholder
// file name otherwise. Every value a result depends on is written in full
// (thresholds and slice values read back exactly), names are quoted for a
// POSIX shell, and what a command cannot reproduce (an unseeded bootstrap,
// rows added by a program) is said in a note.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessaron/report/report.hpp"

namespace tessaron::report {

struct Commands {
  std::vector<std::pair<std::string, std::string>> lines;  ///< (what it does, the command)
  std::vector<std::string> notes;
};

[[nodiscard]] Commands reproduction_commands(const SimulationStudy& study, const ReportOptions& options);

}  // namespace tessaron::report
