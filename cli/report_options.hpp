// The flags that shape a PDF report, shared by `tessaron report` and
// `tessaron pod --report`: the paper, the study's name and the columns'
// units.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tessaron/report/report.hpp"

namespace tessaron::cli {

struct ReportArgs {
  std::string paper = "a4";
  std::string name;                // empty: the caller's default
  std::vector<std::string> units;  // NAME=UNIT
};

/// Adds --paper, --name and --unit.
void add_report_flags(CLI::App* sub, ReportArgs& args);

/// The report options the flags ask for; `default_name` when --name is not
/// given. Throws InvalidArgument for a --unit that is not NAME=UNIT.
[[nodiscard]] report::ReportOptions report_options(const ReportArgs& args, const std::string& default_name,
                                                   const std::string& project_file);

/// The stem of a file name: "runs/study.tessaron" -> "study".
[[nodiscard]] std::string file_stem(const std::string& path);

}  // namespace tessaron::cli
