// Solver executors: adapters from a batch of input points to the same points
// with the simulated outcome added.
//
// The adaptive search runs a user's simulator without knowing what it is.
// `FunctionExecutor` calls a C++ function per row inside this process;
// `CLIExecutor` writes the batch to a CSV file, starts an external program
// (without a shell) and reads its CSV answer back; `MatlabExecutor` is a
// `CLIExecutor` whose command runs a MATLAB function in batch mode.
//
// A failed simulation is never an exception: the executor prints why and
// returns an empty table (no rows, no columns), which the search treats as a
// failed batch. Only misuse reaches the caller: a command template with an
// unknown placeholder or an unbalanced quote, and a program that cannot be
// started at all.
//
// Command templates: "{input}" and "{output}" stand for the exchange paths, a
// literal brace is doubled ("{{", "}}"). The template is split into words by
// POSIX shell rules (blanks separate words; single quotes keep everything
// literally; inside double quotes a backslash escapes only a double quote or
// a backslash; outside quotes a backslash escapes the next character) and
// the placeholders are filled inside each word, so a path with blanks stays
// one argument. The first word is the program, looked up on PATH. No shell
// is involved: pipes, redirections and $VARIABLES reach the program as text.
//
// There is no time limit on a solver. A run can be stopped from outside by a
// cancel flag (the command-line tool raises it on Ctrl-C): the solver process
// is sent SIGTERM, reaped, and the batch comes back empty.
//
// Executors that run one solver process per point (point_runs.hpp, on this
// machine; slurm_executor.hpp, on a cluster) report how far a batch has got
// through a progress callback set here.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/table.hpp"

namespace tessaron::executors {

inline constexpr const char* kDefaultInputPath = "temp_in.csv";
inline constexpr const char* kDefaultOutputPath = "temp_out.csv";

/// How far a batch of per-point runs has got. Every point is in exactly one
/// state: pending (not started, or waiting for a retry), running, done (an
/// outcome was read) or failed (its last attempt failed).
struct BatchProgress {
  std::size_t total = 0;
  std::size_t pending = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  friend bool operator==(const BatchProgress&, const BatchProgress&) = default;
};

/// Told each time the counts of a running batch change (on the caller's
/// thread, between polls of the runs).
using BatchProgressCallback = std::function<void(const BatchProgress&)>;

/// Adapter from a batch of input points to the simulated points.
class Executor {
 public:
  virtual ~Executor() = default;

  /// The batch's rows with the outcome added, or an empty table when the
  /// simulation failed. Extra batch columns travel with the rows.
  [[nodiscard]] virtual DataTable run(const DataTable& samples) = 0;

  /// A flag that, once true, stops a running batch (it then comes back
  /// empty). Null (the default) means the batch cannot be stopped.
  void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  [[nodiscard]] const std::atomic<bool>* cancel_flag() const { return cancel_; }
  /// True when a cancel flag is set and raised.
  [[nodiscard]] bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

  /// Receives the progress of executors that run one process per point;
  /// empty (the default) means nobody listens. The others never call it.
  void set_progress_callback(BatchProgressCallback progress) { progress_ = std::move(progress); }

 protected:
  Executor() = default;
  Executor(const Executor&) = default;
  Executor& operator=(const Executor&) = default;

  /// Tells the progress callback, if any.
  void report_progress(const BatchProgress& progress) const {
    if (progress_) progress_(progress);
  }

 private:
  const std::atomic<bool>* cancel_ = nullptr;
  BatchProgressCallback progress_{};
};

/// Thrown by SolverRow when the solver asks for a column the batch lacks.
class MissingColumn : public InvalidArgument {
 public:
  explicit MissingColumn(std::string column);
  [[nodiscard]] const std::string& column() const { return column_; }

 private:
  std::string column_;
};

/// One row of a batch as the solver function sees it: column name -> cell,
/// every column of the batch in order.
class SolverRow {
 public:
  explicit SolverRow(const Record& record) : record_(&record) {}

  /// The cell of a column as a number (missing -> NaN). Throws MissingColumn
  /// for an absent column and WrongType for a text cell.
  [[nodiscard]] double operator[](std::string_view column) const { return at(column); }
  [[nodiscard]] double at(std::string_view column) const;
  /// The cell itself (texts such as Refinement_Reason included).
  [[nodiscard]] const Cell& cell(std::string_view column) const;
  [[nodiscard]] bool contains(std::string_view column) const;
  [[nodiscard]] const Record& record() const { return *record_; }

 private:
  const Record* record_;
};

/// Simulator inside this process: one call per row, returning the outcome.
/// Returning NaN marks that row alone as a failed run.
using SolverFunction = std::function<double(const SolverRow& row)>;

class FunctionExecutor : public Executor {
 public:
  FunctionExecutor(SolverFunction solver_func, std::string outcome_col);

  /// Calls solver_func once per row, in order, and adds (or replaces) the
  /// column outcome_col. Any exception of the function fails the whole
  /// batch: it is printed and the result is empty.
  [[nodiscard]] DataTable run(const DataTable& samples) override;

  SolverFunction solver_func;
  std::string outcome_col;
};

class CLIExecutor : public Executor {
 public:
  explicit CLIExecutor(std::string command_template, std::string input_path = kDefaultInputPath,
                       std::string output_path = kDefaultOutputPath);

  /// Writes the batch to input_path, removes a stale output_path, runs the
  /// command and waits for it (no time limit), reads output_path back and
  /// re-attaches batch columns the program left out (by position, when the
  /// row counts agree). Throws InvalidArgument for a bad template or a
  /// program that cannot be started; every other failure is printed and
  /// gives an empty table.
  [[nodiscard]] DataTable run(const DataTable& samples) override;

  /// The command text with the placeholders filled (as printed).
  [[nodiscard]] std::string command_text() const;
  /// The program and its arguments, as they are passed to the process.
  [[nodiscard]] std::vector<std::string> command_words() const;

  std::string command_template;
  std::string input_path;
  std::string output_path;
};

/// Runs `matlab -batch "NAME('{input}', '{output}')" -nosplash -nodesktop`,
/// NAME being the wrapper name without ".m".
class MatlabExecutor : public CLIExecutor {
 public:
  explicit MatlabExecutor(const std::string& wrapper_name, std::string input_path = kDefaultInputPath,
                          std::string output_path = kDefaultOutputPath);
};

/// Answers the value of a placeholder name, or nothing for an unknown name.
using PlaceholderLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Fills every "{name}" of a template with lookup(name) and turns "{{" and
/// "}}" into single braces. Throws InvalidArgument for a name the lookup
/// does not know (the message lists `known`, a description of the names
/// that are filled) and for a single brace.
[[nodiscard]] std::string fill_template(std::string_view text, const PlaceholderLookup& lookup,
                                        std::string_view known);

/// The placeholder names of a template, in order of appearance, each once.
/// Throws InvalidArgument for a single brace.
[[nodiscard]] std::vector<std::string> placeholder_names(std::string_view text);

/// The command template of MatlabExecutor for a wrapper name.
[[nodiscard]] std::string matlab_command_template(std::string wrapper_name);

/// Fills "{input}" and "{output}" in a template and turns "{{" and "}}" into
/// single braces. Throws InvalidArgument for any other placeholder or a
/// single brace.
[[nodiscard]] std::string fill_placeholders(std::string_view text, std::string_view input_path,
                                            std::string_view output_path);

/// Splits a command into words by POSIX shell rules (see the header
/// paragraph). Throws InvalidArgument for an unbalanced quote or a trailing
/// backslash.
[[nodiscard]] std::vector<std::string> split_command(std::string_view command);

}  // namespace tessaron::executors
