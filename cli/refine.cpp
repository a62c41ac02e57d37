// `tessaron refine`: new simulation points that repair failed diagnostics.
//
//   tessaron refine runs.csv --outcome Signal [-n 10] [-o samples.csv]
//
// Prints the library's progress lines, then the proposed points as CSV on
// stdout (or into the -o file). Nothing is written when every test passes.
// Exit status 0, or 2 when the data or the arguments cannot be used.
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

struct RefineArgs {
  StudyArgs study;
  std::int64_t n_points = 10;
};

int run_refine(const RefineArgs& args) {
  SimulationStudy s;
  DataTable samples;
  std::optional<std::string> failure;
  {
    ValidationWatch watch;
    load_study(s, args.study);
    samples = s.refine({.n_points = args.n_points, .thresholds = args.study.thresholds});
    failure = watch.failure();
  }
  if (failure) throw ValidationError(*failure);
  if (samples.n_cols() == 0) return kExitOk;  // every test passed: nothing to propose
  if (args.study.output.empty()) {
    std::cout << to_csv(samples) << std::flush;
  } else {
    write_csv_file(samples, args.study.output);
  }
  return kExitOk;
}

const CommandRegistrar kRegistrar(
    "refine",
    [](CLI::App& app) {
      auto args = std::make_shared<RefineArgs>();
      auto* sub = app.add_subcommand("refine", "Propose simulation points where the diagnostics fail");
      add_study_flags(sub, args->study);
      sub->add_option("-n,--n-points", args->n_points, "New points per detected issue")
          ->check(CLI::NonNegativeNumber)
          ->capture_default_str();
      on_selected(sub, [args] { return run_refine(*args); });
    },
    30);

}  // namespace
}  // namespace tessaron::cli
