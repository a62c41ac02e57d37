// `tessaron optimise`: the adaptive search with an external simulator.
//
//   tessaron optimise --command "solver --in {input} --out {output}"
//       --var Length=0.5:10 --var Angle=0:60 --outcome Signal -o final.csv
//       [--n-start 20] [--n-step 10] [--max-iter 5] [--max-hours H]
//       [--existing runs.csv] [--exchange-in temp_in.csv]
//       [--exchange-out temp_out.csv] [threshold flags]
//   tessaron optimise --matlab run_model.m ...
//   tessaron optimise --command "solver --length {Length} --out {output}"
//       --parallel 4 [--timeout S] [--work-dir DIR] ...
//   tessaron optimise --command ... --slurm [--parallel K] [--partition P]
//       [--time-limit T] [--cpus-per-task N] [--sbatch-args "..."]
//       [--retries N] [--poll S] [--work-dir DIR] ...
//
// The command is split into words and started without a shell; {input} and
// {output} name the exchange files (in the working directory by default).
// Without --parallel, --timeout or --slurm, and when the template names no
// input column, the whole batch goes to one solver run; otherwise each point
// runs as its own process (point_runs.hpp), up to --parallel at once here or
// as a Slurm job array (slurm_executor.hpp), and the batch's progress is
// printed on standard error. Ctrl-C stops the running solvers (or cancels
// the array), ends the search with its summary and still writes every
// successful run to -o (exit status 130). A second Ctrl-C ends the tool at
// once.
// Exit status 0 on success, 2 for unusable data or arguments.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/study_options.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/runs/executors.hpp"
#include "tessaron/runs/point_runs.hpp"
#include "tessaron/runs/slurm_executor.hpp"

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
  // Per-point runs.
  std::optional<std::int64_t> parallel;
  std::optional<double> timeout;
  std::string work_dir = executors::kDefaultWorkDir;
  bool exchange_given = false;
  // Slurm.
  bool slurm = false;
  std::string partition;
  std::string time_limit;
  std::int64_t cpus_per_task = 1;
  std::string sbatch_args;
  std::int64_t retries = 1;
  double poll = 5.0;
  bool slurm_option_given = false;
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

// True when the template fills a placeholder other than the exchange files,
// i.e. it is written for one point per run.
bool names_point_values(const std::string& command_template) {
  for (const auto& word : executors::split_command(command_template)) {
    for (const auto& name : executors::placeholder_names(word)) {
      if (name != "input" && name != "output") return true;
    }
  }
  return false;
}

// The whole-batch CLIExecutor, or a per-point executor (here or on Slurm).
std::unique_ptr<executors::Executor> make_executor(const OptimiseArgs& args, const std::vector<std::string>& inputs) {
  const std::string command =
      args.command.empty() ? executors::matlab_command_template(args.matlab) : args.command;
  if (args.slurm_option_given && !args.slurm) {
    throw InvalidArgument(
        "--partition, --time-limit, --cpus-per-task, --sbatch-args, --retries and --poll need --slurm");
  }
  const bool per_point = args.slurm || args.parallel || args.timeout || names_point_values(command);
  if (!per_point) {
    auto executor = std::make_unique<executors::CLIExecutor>(command, args.exchange_in, args.exchange_out);
    // Template errors are reported before anything runs.
    (void)executor->command_words();
    return executor;
  }
  if (args.exchange_given) {
    throw InvalidArgument(
        "--exchange-in and --exchange-out apply to whole-batch runs; a per-point run reads input.csv and writes "
        "output.csv in its own folder under --work-dir");
  }
  // Template errors are reported before anything runs: only the exchange
  // files and the inputs are known for every batch.
  for (const auto& word : executors::split_command(command)) {
    (void)executors::fill_template(
        word,
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "input" || name == "output" || std::find(inputs.begin(), inputs.end(), name) != inputs.end()) {
            return std::string();
          }
          return std::nullopt;
        },
        fmt::format("{{input}}, {{output}} and the inputs {}", repr(inputs)));
  }
  if (executors::split_command(command).empty()) throw InvalidArgument("The command template names no program.");
  if (args.slurm) {
    return std::make_unique<executors::SlurmExecutor>(
        command, executors::SlurmOptions{.outcome_col = args.outcome,
                                         .partition = args.partition,
                                         .time_limit = args.time_limit,
                                         .cpus_per_task = args.cpus_per_task,
                                         .max_simultaneous = args.parallel.value_or(0),
                                         .sbatch_args = executors::split_command(args.sbatch_args),
                                         .retries = args.retries,
                                         .timeout_seconds = args.timeout,
                                         .work_dir = args.work_dir,
                                         .poll_seconds = args.poll});
  }
  return std::make_unique<executors::PointExecutor>(
      command, executors::PointExecutorOptions{.outcome_col = args.outcome,
                                               .parallel = args.parallel.value_or(1),
                                               .timeout_seconds = args.timeout,
                                               .work_dir = args.work_dir});
}

int run_optimise(const OptimiseArgs& args) {
  if (args.command.empty() == args.matlab.empty()) {
    throw InvalidArgument("optimise needs exactly one of --command and --matlab");
  }
  args.thresholds.validate();
  const sampling::VariableRanges ranges = parse_ranges(args.vars);
  std::vector<std::string> inputs;
  for (const auto& [name, range] : ranges) inputs.push_back(name);

  const std::unique_ptr<executors::Executor> executor = make_executor(args, inputs);

  SimulationStudy study;
  if (!args.existing.empty()) {
    study.add_data(read_csv(args.existing), {.outcome_col = args.outcome, .input_cols = inputs});
  }

  g_interrupted = false;
  executor->set_cancel_flag(&g_interrupted);
  executor->set_progress_callback([](const executors::BatchProgress& p) {
    std::cerr << fmt::format("Runs: {} done, {} failed, {} running, {} pending (of {})\n", p.done, p.failed,
                             p.running, p.pending, p.total)
              << std::flush;
  });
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
      auto* exchange_in = sub->add_option("--exchange-in", args->exchange_in, "Path of the input CSV the solver reads")
                              ->capture_default_str();
      auto* exchange_out =
          sub->add_option("--exchange-out", args->exchange_out, "Path of the output CSV the solver writes")
              ->capture_default_str();
      sub->add_option("--parallel", args->parallel,
                      "Run each point as its own solver process, at most K at once (with --slurm: array tasks at once)")
          ->check(CLI::PositiveNumber);
      sub->add_option("--timeout", args->timeout, "Seconds a per-point run may take before it is stopped")
          ->check(CLI::PositiveNumber);
      sub->add_option("--work-dir", args->work_dir,
                      "Folder of the per-point run folders (shared with the nodes for --slurm)")
          ->capture_default_str();
      sub->add_flag("--slurm", args->slurm, "Run each point as a task of a Slurm job array");
      std::vector<CLI::Option*> slurm_options = {
          sub->add_option("--partition", args->partition, "Slurm partition (default: the cluster's)"),
          sub->add_option("--time-limit", args->time_limit, "Slurm time limit per task, as sbatch --time"),
          sub->add_option("--cpus-per-task", args->cpus_per_task, "CPUs per Slurm task")
              ->check(CLI::PositiveNumber)
              ->capture_default_str(),
          sub->add_option("--sbatch-args", args->sbatch_args,
                          "Further sbatch options, split into words like a command (--sbatch-args='--account=abc')"),
          sub->add_option("--retries", args->retries, "Resubmissions of a failed Slurm task")
              ->check(CLI::NonNegativeNumber)
              ->capture_default_str(),
          sub->add_option("--poll", args->poll, "Seconds between two looks at squeue")
              ->check(CLI::PositiveNumber)
              ->capture_default_str()};
      add_threshold_flags(sub, args->thresholds);
      on_selected(sub, [args, exchange_in, exchange_out, slurm_options] {
        args->exchange_given = exchange_in->count() > 0 || exchange_out->count() > 0;
        args->slurm_option_given = std::any_of(slurm_options.begin(), slurm_options.end(),
                                               [](const CLI::Option* o) { return o->count() > 0; });
        return run_optimise(*args);
      });
    },
    50);

}  // namespace
}  // namespace tessaron::cli
