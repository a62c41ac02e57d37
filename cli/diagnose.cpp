// `tessaron diagnose`: the sample-sufficiency diagnostics of a CSV of runs.
//
//   tessaron diagnose runs.csv --outcome Signal [--inputs Length,Angle] [-o report.csv]
//
// Prints the library's progress lines and the report as an aligned table.
// Exit status: 0 when every test passes, 3 when any fails, 2 when the data
// or the arguments cannot be used (one line on stderr).
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/study_options.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron::cli {
namespace {

int run_diagnose(const StudyArgs& args) {
  SimulationStudy study;
  DataTable report;
  std::optional<std::string> failure;
  {
    ValidationWatch watch;
    load_study(study, args);
    report = study.diagnose(args.thresholds);
    failure = watch.failure();
  }
  if (report.empty()) {
    throw ValidationError(failure ? *failure : fmt::format("{} holds no data rows", args.data_path));
  }
  std::cout << aligned_table(report) << std::flush;
  if (!args.output.empty()) write_csv_file(report, args.output);
  return report.all("Pass") ? kExitOk : kExitChecksFailed;
}

const CommandRegistrar kRegistrar(
    "diagnose",
    [](CLI::App& app) {
      auto args = std::make_shared<StudyArgs>();
      auto* sub = app.add_subcommand("diagnose", "Test whether simulation data suffice for a PoD analysis");
      add_study_flags(sub, *args);
      on_selected(sub, [args] { return run_diagnose(*args); });
    },
    20);

}  // namespace
}  // namespace tessaron::cli
