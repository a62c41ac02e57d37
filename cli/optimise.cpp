// `tessaron optimise`: the adaptive search with an external simulator.
//
//   tessaron optimise --command "solver --in {input} --out {output}"
//       --var Length=0.5:10 --var Angle=0:60 --outcome Signal -o final.csv
//       [--n-start 20] [--n-step 10] [--max-iter 5] [--max-hours H]
//       [--existing runs.csv] [--exchange-in temp_in.csv]
//       [--exchange-out temp_out.csv] [threshold flags]
//   tessaron optimise --matlab run_model.m ...
//
// The command is split into words and started without a shell; {input} and
// {output} name the exchange files (in the working directory by default).
// Runs have no time limit; Ctrl-C stops the running solver (SIGTERM), ends
// the search with its summary and still writes every successful run to -o
// (exit status 130). A second Ctrl-C ends the tool at once.
// Exit status 0 on success, 2 for unusable data or arguments.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/study_options.hpp"
#include "tessaron/csv.hpp"
#include "tessaron/errors.hpp"
#include "tessaron/executors.hpp"
#include "tessaron/format.hpp"

namespace tessaron::cli {
namespace {

constexpr int kExitInterrupted = 130;

struct OptimiseArgs {
  std::string command;
  std::string matlab;
  std::vector<std::string> vars;
  std::string outcome;
  std::string existing;
  std::string output;
  std::string exchange_in = executors::kDefaultInputPath;
  std::string exchange_out = executors::kDefaultOutputPath;
  std::int64_t n_start = 20;
  std::int64_t n_step = 10;
  std::int64_t max_iter = 5;
  std::optional<double> max_hours;
  diagnostics::SufficiencyThresholds thresholds{};
};

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_interrupt(int) {
  if (g_interrupted.exchange(true)) {
    // Second Ctrl-C: stop waiting for a graceful end.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
}

// Catches Ctrl-C while alive; the search polls the flag.
class InterruptGuard {
 public:
  InterruptGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once
    sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptGuard() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

// "NAME=MIN:MAX" entries -> ordered ranges.
sampling::VariableRanges parse_ranges(const std::vector<std::string>& vars) {
  sampling::VariableRanges ranges;
  for (const auto& item : vars) {
    const auto eq = item.find('=');
    const auto colon = eq == std::string::npos ? std::string::npos : item.find(':', eq + 1);
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos) {
      throw InvalidArgument(fmt::format("--var expects NAME=MIN:MAX, got '{}'", item));
    }
    const std::string name = item.substr(0, eq);
    const auto lo = parse_number(item.substr(eq + 1, colon - eq - 1));
    const auto hi = parse_number(item.substr(colon + 1));
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) {
      throw InvalidArgument(fmt::format("--var expects finite numbers for MIN and MAX, got '{}'", item));
    }
    if (*lo >= *hi) throw InvalidArgument(fmt::format("--var {}: MIN must be below MAX, got '{}'", name, item));
    if (ranges.contains(name)) throw InvalidArgument(fmt::format("--var names '{}' twice", name));
    ranges.insert_or_assign(name, std::make_pair(*lo, *hi));
  }
  return ranges;
}

int run_optimise(const OptimiseArgs& args) {
  if (args.command.empty() == args.matlab.empty()) {
    throw InvalidArgument("optimise needs exactly one of --command and --matlab");
  }
  args.thresholds.validate();
  const sampling::VariableRanges ranges = parse_ranges(args.vars);
  std::vector<std::string> inputs;
  for (const auto& [name, range] : ranges) inputs.push_back(name);

  std::unique_ptr<executors::CLIExecutor> executor;
  if (!args.command.empty()) {
    executor = std::make_unique<executors::CLIExecutor>(args.command, args.exchange_in, args.exchange_out);
  } else {
    executor = std::make_unique<executors::MatlabExecutor>(args.matlab, args.exchange_in, args.exchange_out);
  }
  // Template errors are reported before anything runs.
  (void)executor->command_words();

  SimulationStudy study;
  if (!args.existing.empty()) {
    study.add_data(read_csv(args.existing), {.outcome_col = args.outcome, .input_cols = inputs});
  }

  g_interrupted = false;
  executor->set_cancel_flag(&g_interrupted);
  {
    const InterruptGuard guard;
    try {
      study.optimise(*executor, ranges,
                     {.outcome_col = args.outcome,
                      .n_start = args.n_start,
                      .n_step = args.n_step,
                      .max_iter = args.max_iter,
                      .max_hours = args.max_hours,
                      .thresholds = args.thresholds,
                      .cancel = &g_interrupted});
    } catch (const Error& e) {
      if (!g_interrupted) throw;
      std::cerr << "error: interrupted before any run succeeded (" << e.what() << ")\n";
      return kExitInterrupted;
    }
  }
  write_csv_file(study.data, args.output);
  std::cout << fmt::format("{} runs written to {}", study.data.n_rows(), args.output) << std::endl;
  if (g_interrupted) {
    std::cerr << "interrupted: the search was stopped early\n";
    return kExitInterrupted;
  }
  return kExitOk;
}

const CommandRegistrar kRegistrar(
    "optimise",
    [](CLI::App& app) {
      auto args = std::make_shared<OptimiseArgs>();
      auto* sub = app.add_subcommand("optimise", "Run an external simulator until the diagnostics pass");
      auto* command = sub->add_option("--command", args->command,
                                      "Solver command; {input} and {output} name the exchange CSV files");
      auto* matlab = sub->add_option("--matlab", args->matlab, "MATLAB wrapper function run in batch mode");
      command->excludes(matlab);
      sub->add_option("--var", args->vars, "An input and its range, NAME=MIN:MAX (repeatable)")->required();
      sub->add_option("--outcome", args->outcome, "Outcome column the solver writes")->required();
      sub->add_option("-o,--output", args->output, "Write the final runs to this CSV file")->required();
      sub->add_option("--existing", args->existing, "CSV of runs to start from instead of an initial design");
      sub->add_option("--n-start", args->n_start, "Initial design size (cold start)")
          ->check(CLI::PositiveNumber)
          ->capture_default_str();
      sub->add_option("--n-step", args->n_step, "New points per failing diagnostic in each batch")
          ->check(CLI::NonNegativeNumber)
          ->capture_default_str();
      sub->add_option("--max-iter", args->max_iter, "Refinement iterations")
          ->check(CLI::NonNegativeNumber)
          ->capture_default_str();
      sub->add_option("--max-hours", args->max_hours, "Wall-clock limit, tested before each iteration")
          ->check(CLI::NonNegativeNumber);
      sub->add_option("--exchange-in", args->exchange_in, "Path of the input CSV the solver reads")
          ->capture_default_str();
      sub->add_option("--exchange-out", args->exchange_out, "Path of the output CSV the solver writes")
          ->capture_default_str();
      add_threshold_flags(sub, args->thresholds);
      on_selected(sub, [args] { return run_optimise(*args); });
    },
    50);

}  // namespace
}  // namespace tessaron::cli
