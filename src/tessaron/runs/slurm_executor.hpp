// Per-point solver runs on a Slurm cluster: one job array per batch.
//
// A batch is laid out as for local per-point runs (point_runs.hpp), in a
// working folder that the compute nodes share. Each point also gets
// command.sh, its filled command with every word in single quotes (values
// are never shell syntax), and the batch gets task.sh, the array's script:
// task I changes to point-I, runs command.sh with its output in stdout.log
// and stderr.log, and writes its exit status to the file exit-code. One
// `sbatch --parsable --array=0-{n-1}%{max}` submits the batch.
//
// The executor then polls `squeue` (no process is held per task, and no
// accounting database is needed): a task squeue lists is pending or running;
// a task that has left it is read from its exit-code file, which the script
// writes last and renames into place, so a file that exists is complete.
// A task that left squeue without an exit file (cancelled, killed at its
// time limit, lost with its node) is failed after a grace period that lets
// a shared file system catch up. Failed tasks are resubmitted as a new
// array of just those indices, up to `retries` times, once the current
// array has ended; the last failure of a point becomes its missing outcome
// with the reason. A cancel (Ctrl-C in the command-line tool) runs
// `scancel` on the array, waits until squeue no longer lists it and returns
// an empty table. Progress (pending, running, done, failed) goes to the
// executor's progress callback after every poll that changes it.
//
// Left out: job dependencies, heterogeneous jobs, and clusters reached
// through another host (sbatch, squeue and scancel must be on PATH here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/runs/executors.hpp"
#include "tessaron/runs/point_runs.hpp"

namespace tessaron::executors {

/// Options of SlurmExecutor.
struct SlurmOptions {
  std::string outcome_col;                           ///< the column the solver's answer fills (required)
  std::string partition{};                           ///< sbatch --partition; empty: the cluster's default
  std::string time_limit{};                          ///< sbatch --time (e.g. "30", "2:00:00"); empty: the partition's
  std::int64_t cpus_per_task = 1;                    ///< sbatch --cpus-per-task
  std::int64_t max_simultaneous = 0;                 ///< tasks running at once (the array's %max); 0: no limit
  std::vector<std::string> sbatch_args{};            ///< further sbatch options, one word each ("--account=abc")
  std::int64_t retries = 1;                          ///< resubmissions of a failed task
  std::optional<double> timeout_seconds{};           ///< per run, enforced inside the task; absent: none
  std::filesystem::path work_dir = kDefaultWorkDir;  ///< shared working folder for batch folders
  std::string job_name = "tessaron";                 ///< sbatch --job-name
  double poll_seconds = 5.0;                         ///< between two looks at squeue
  double exit_file_grace_seconds = 30.0;             ///< wait for an exit file after a task left squeue
  /// Throws InvalidArgument naming the field for a value out of range.
  void validate() const;
};

/// Runs each point of a batch as a task of a Slurm job array.
class SlurmExecutor : public Executor {
 public:
  SlurmExecutor(std::string command_template, SlurmOptions options);

  /// Submits, waits for and collects the batch; failed points (after the
  /// retries) have a missing outcome. Empty when cancelled (the array is
  /// cancelled first). Throws InvalidArgument for a bad template, and when
  /// sbatch refuses the first submission (its message included).
  [[nodiscard]] DataTable run(const DataTable& samples) override;

  /// The failed points of the last batch, in batch order.
  [[nodiscard]] const std::vector<PointFailure>& last_failures() const { return failures_; }

  std::string command_template;
  SlurmOptions options;

 private:
  std::vector<PointFailure> failures_;
};

/// The array index list of sbatch for sorted indices: runs of consecutive
/// indices as ranges ("0-3,5,7-9"), then "%max" when max > 0.
[[nodiscard]] std::string slurm_array_spec(const std::vector<std::size_t>& indices, std::int64_t max);

/// One task's line of `squeue --array --format="%i %T"`: "JOB_TASK STATE".
/// A pending remainder shown as "JOB_[2-7%2]" yields each task of the
/// range. Lines of other jobs yield nothing.
struct SlurmTaskState {
  std::size_t task = 0;
  std::string state{};
  friend bool operator==(const SlurmTaskState&, const SlurmTaskState&) = default;
};
[[nodiscard]] std::vector<SlurmTaskState> parse_squeue(const std::string& text, const std::string& job_id);

}  // namespace tessaron::executors
