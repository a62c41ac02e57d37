// `tessaron report`: the qualification report of a saved study as a PDF.
//
//   tessaron report study.tessaron [-o report.pdf] [--paper a4|letter]
//       [--name "Weld inspection"] [--unit Signal=dB --unit Length=mm]
//
// The report is drawn from the project file alone: nothing is fitted again,
// so it equals the report the window or Python makes from the same file.
// Without -o it is written beside the project as NAME.pdf. Exit status 0,
// or 2 when the project cannot be opened or the report cannot be written.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/report_options.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/report/report.hpp"

namespace tessaron::cli {
namespace {

struct ReportCommandArgs {
  std::string project;
  std::string output;
  ReportArgs report;
};

int run_report(const ReportCommandArgs& args) {
  SimulationStudy study;
  project::open(args.project, study);
  const report::ReportOptions options = report_options(args.report, file_stem(args.project), args.project);
  const std::string output =
      args.output.empty() ? std::filesystem::path(args.project).replace_extension(".pdf").string() : args.output;
  report::write_report(study, output, options);
  std::cout << fmt::format("Wrote the report to {}\n", output) << std::flush;
  return kExitOk;
}

const CommandRegistrar kRegistrar(
    "report",
    [](CLI::App& app) {
      auto args = std::make_shared<ReportCommandArgs>();
      auto* sub = app.add_subcommand("report", "Write the qualification report (PDF) of a project file");
      sub->add_option("project", args->project, "The project file (.tessaron)")->required();
      sub->add_option("-o,--output", args->output, "The PDF to write (default: the project's name with .pdf)");
      add_report_flags(sub, args->report);
      on_selected(sub, [args] { return run_report(*args); });
    },
    95);

}  // namespace
}  // namespace tessaron::cli
