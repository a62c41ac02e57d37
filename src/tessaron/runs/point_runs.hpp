// Per-point solver runs: one solver process per input point, each in a
// folder of its own, several at once on this machine.
//
// Most simulators take one point per run. A batch is laid out on disk as
// WORK_DIR/batch-XXXXXX/point-I (I the row's position in the batch), each
// folder holding input.csv (that one row, every batch column, with a header)
// and receiving the solver's output.csv, stdout.log and stderr.log. The
// solver runs with its point folder as working folder, so solvers that
// write scratch files there do not collide.
//
// Command templates are split into words by POSIX rules first (see
// executors.hpp) and filled afterwards, word by word, so a value never
// becomes shell syntax: "{input}" and "{output}" are the point's files
// (absolute paths), "{NAME}" the point's value of the batch column NAME
// (numbers in their shortest exact form). When the template names
// "{output}" the outcome is read from that CSV file (its column outcome_col,
// one row); otherwise it is the last non-blank line the solver printed on
// standard output.
//
// A point whose run fails (non-zero exit), runs out of time (its whole
// process group is stopped) or answers something that is not a number gets
// a missing outcome and a printed reason; the other points of the batch
// keep theirs. The adaptive search files the missing ones in its graveyard.
// Only a cancel returns an empty table: the points were not tried.
//
// `PointBatch` is the layout and the reading of results, shared with the
// Slurm executor; `PointExecutor` runs the processes here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/data/table.hpp"
#include "tessaron/runs/executors.hpp"

namespace tessaron::executors {

inline constexpr const char* kDefaultWorkDir = "tessaron-runs";
inline constexpr const char* kPointInputFile = "input.csv";
inline constexpr const char* kPointOutputFile = "output.csv";
inline constexpr const char* kPointStdoutFile = "stdout.log";
inline constexpr const char* kPointStderrFile = "stderr.log";

/// What one point's run gave: a number, or the reason it has none.
struct PointResult {
  double value = std::numeric_limits<double>::quiet_NaN();
  std::string failure{};  ///< empty when the run succeeded
  [[nodiscard]] bool ok() const { return failure.empty(); }
};

/// A failed point of the last batch: its position in the batch and why.
struct PointFailure {
  std::size_t row = 0;
  std::string reason{};
  friend bool operator==(const PointFailure&, const PointFailure&) = default;
};

/// One batch laid out for per-point runs.
class PointBatch {
 public:
  /// Checks the template against the batch's columns (InvalidArgument for
  /// an unknown placeholder, an unbalanced quote or no program; nothing is
  /// written then), creates a fresh batch folder under `work_dir` (created
  /// when absent) with a folder and input file per point.
  PointBatch(const std::string& command_template, const DataTable& samples, std::string outcome_col,
             const std::filesystem::path& work_dir);

  [[nodiscard]] std::size_t size() const { return words_.size(); }
  /// The batch folder (absolute).
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path point_folder(std::size_t i) const;
  /// The program and arguments of point i, placeholders filled.
  [[nodiscard]] const std::vector<std::string>& words(std::size_t i) const { return words_.at(i); }
  /// True when the solver answers in output.csv, false when on standard output.
  [[nodiscard]] bool reads_output_file() const { return output_file_; }

  /// Removes what an earlier attempt of point i left (output, logs).
  void clear_point(std::size_t i) const;
  /// The outcome of point i after its solver ended with exit code `code`
  /// (negative: killed by that signal).
  [[nodiscard]] PointResult collect(std::size_t i, int code) const;
  /// The batch with outcome_col set from the results (missing where a run
  /// failed), after printing one line per failed point and a summary line.
  [[nodiscard]] DataTable finish(const std::vector<PointResult>& results,
                                 std::vector<PointFailure>* failures = nullptr) const;

 private:
  DataTable samples_;
  std::string outcome_col_;
  std::filesystem::path folder_;
  std::vector<std::vector<std::string>> words_;
  bool output_file_ = false;
};

/// Options of PointExecutor.
struct PointExecutorOptions {
  std::string outcome_col;                           ///< the column the solver's answer fills (required)
  std::int64_t parallel = 1;                         ///< solver processes at once (at least 1)
  std::optional<double> timeout_seconds{};           ///< per run; absent: no limit
  std::filesystem::path work_dir = kDefaultWorkDir;  ///< batch folders go here
  /// Throws InvalidArgument naming the field for a value out of range.
  void validate() const;
};

/// Runs each point of a batch as its own solver process, up to `parallel`
/// at a time on this machine.
class PointExecutor : public Executor {
 public:
  PointExecutor(std::string command_template, PointExecutorOptions options);

  /// Lays the batch out, runs the points (reporting progress), and returns
  /// the batch with the outcome column; failed points have it missing.
  /// Empty when cancelled. Throws InvalidArgument for a bad template or a
  /// program that cannot be started (after stopping the runs it started).
  [[nodiscard]] DataTable run(const DataTable& samples) override;

  /// The failed points of the last batch, in batch order.
  [[nodiscard]] const std::vector<PointFailure>& last_failures() const { return failures_; }

  std::string command_template;
  PointExecutorOptions options;

 private:
  std::vector<PointFailure> failures_;
};

/// A value of a batch cell as a placeholder fills it: numbers in their
/// shortest exact form (whole numbers plainly), texts unchanged, a missing
/// cell as "nan".
[[nodiscard]] std::string placeholder_text(const Cell& cell);

}  // namespace tessaron::executors
