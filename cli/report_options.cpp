/*
 * Turns the shared report flags into report::ReportOptions. add_report_flags binds --paper, --name
 * and --unit to one ReportArgs; after parsing, report_options copies them over, uses the caller's
 * name when --name is empty, splits each NAME=UNIT pair and has the options validate themselves.
 */
#include "cli/report_options.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "tessaron/base/errors.hpp"

namespace tessaron::cli {

void add_report_flags(CLI::App* sub, ReportArgs& args) {
  // Case is ignored when matching, so "A4" passes the check, but the value is stored as it was
  // typed.
  sub->add_option("--paper", args.paper, "Paper of the PDF report: a4 or letter")
      ->check(CLI::IsMember({"a4", "letter"}, CLI::ignore_case))
      ->capture_default_str();
  sub->add_option("--name", args.name, "The study's name on the report (default: the project's or data file's name)");
  sub->add_option("--unit", args.units,
                  "NAME=UNIT: the unit of a column on the report, e.g. Signal=dB or Length=mm (repeatable)");
}

report::ReportOptions report_options(const ReportArgs& args, const std::string& default_name,
                                     const std::string& project_file) {
  report::ReportOptions o;
  o.paper = args.paper;
  o.study_name = args.name.empty() ? default_name : args.name;
  o.project_file = project_file;
  for (const auto& item : args.units) {
    const auto eq = item.find('=');
    // Only the first '=' splits, so "Signal=dB=x" gives the unit "dB=x". "=dB" and "Signal" are
    // refused. For a repeated name, insert_or_assign keeps the last unit.
    if (eq == std::string::npos || eq == 0) throw InvalidArgument(fmt::format("--unit expects NAME=UNIT, got '{}'", item));
    o.units.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
  }
  o.validate();
  return o;
}

std::string file_stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

}  // namespace tessaron::cli
