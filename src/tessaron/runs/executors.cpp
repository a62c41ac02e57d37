/*
 * Runs a batch of sample rows through a solver and returns the batch with the solver's outcome,
 * either in-process or through a separate program. FunctionExecutor calls a solver function once
 * per row through SolverRow, which reads named cells and throws MissingColumn for an absent one.
 * CLIExecutor writes the batch to an input CSV and starts the program from a command template
 * whose {input} and {output} placeholders are filled per argument. It then waits for the program
 * while polling for cancellation and reads the output CSV back. MatlabExecutor only builds such a
 * template. A failed run is printed and answered with an empty DataTable, while errors in the
 * template, in removing the old output or in starting the program are thrown.
 */
#include "tessaron/runs/executors.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"

// The process environment, passed on unchanged to the spawned solver.
extern char** environ;

namespace tessaron::executors {
namespace {

// The pause between non-blocking waitpid checks, both while a solver runs and during its grace
// period.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long a solver may take to end after SIGTERM before it is killed.
constexpr auto kTerminateGrace = std::chrono::seconds(5);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The exit code of a finished child; a child ended by a signal reports the
// signal number negated, so it can never be mistaken for success.
int exit_code(int status) {
  // A signalled child reports a negative code, e.g. SIGKILL (9) gives -9.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  // A status that is neither an exit nor a signal is reported as -1, which is also non-zero.
  return -1;
}

// Blocks until `pid` ends; returns its wait status.
int wait_blocking(pid_t pid) {
  int status = 0;
  // Retries on EINTR, so a signal arriving during the wait does not abandon the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}

// SIGTERM, a grace period, then SIGKILL: a solver that ignores the polite
// request must not keep the caller waiting for ever.
void terminate_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Stops once the child is reaped, or when waitpid fails for a reason other than interruption;
    // otherwise it polls until the deadline.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie process remains.
  wait_blocking(pid);
}

}  // namespace

// --- SolverRow -----------------------------------------------------------------

MissingColumn::MissingColumn(std::string column)
    : InvalidArgument(fmt::format("Column {} is not in the batch", repr(column))), column_(std::move(column)) {}

// Looks the column up by name; an absent one throws MissingColumn, which FunctionExecutor::run
// reports by name.
const Cell& SolverRow::cell(std::string_view column) const {
  auto it = record_->find(column);
  if (it == record_->end()) throw MissingColumn(std::string(column));
  return it->second;
}

// A text cell that parses as a number is returned as that number, e.g. "3.5" gives 3.5; other text
// falls through to as_double.
double SolverRow::at(std::string_view column) const {
  const Cell& c = cell(column);
  if (c.is_text()) {
    if (auto v = parse_number(c.as_text())) return *v;
  }
  return c.as_double();
}

bool SolverRow::contains(std::string_view column) const { return record_->find(column) != record_->end(); }

// --- FunctionExecutor ----------------------------------------------------------

FunctionExecutor::FunctionExecutor(SolverFunction solver_func_, std::string outcome_col_)
    : solver_func(std::move(solver_func_)), outcome_col(std::move(outcome_col_)) {
  // An empty solver function is refused when the executor is built rather than at the first row.
  if (!solver_func) throw InvalidArgument("FunctionExecutor needs a solver function.");
}

DataTable FunctionExecutor::run(const DataTable& samples) {
  console::print(fmt::format("   -> Evaluating the in-process model on {} points...", samples.n_rows()));
  // Works on a copy, so the caller's samples are untouched; the outcome column is set only after
  // every row has succeeded.
  DataTable out = samples.copy();
  std::vector<Cell> values;
  values.reserve(samples.n_rows());
  // An exception from any row abandons the whole batch, and no partial outcome column is returned.
  try {
    for (std::size_t i = 0; i < samples.n_rows(); ++i) {
      const Record record = samples.row(i);
      values.emplace_back(solver_func(SolverRow(record)));
    }
  } catch (const MissingColumn& e) {
    console::print(fmt::format("   -> Simulation FAILED: the solver asked for column {}, which the batch does not have.",
                               repr(e.column())));
    console::print("   -> Tip: Check your solver_func to ensure the column names match exactly!");
    return DataTable();
  } catch (const std::exception& e) {
    console::print(fmt::format("   -> Simulation FAILED: {}", e.what()));
    return DataTable();
  } catch (...) {
    console::print("   -> Simulation FAILED: the solver raised an unknown error.");
    return DataTable();
  }
  out.set_column(outcome_col, std::move(values));
  return out;
}

// --- command templates -----------------------------------------------------------

namespace {

// Walks a template: literal text goes to `text`, each "{name}" to `name`.
template <class Text, class Name>
void scan_template(std::string_view t, Text&& text, Name&& name) {
  // Doubling is the only escape for braces: "a {{b}} {input}" sends "a {b} " to text and "input"
  // to name.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') {
        text('{');
        ++i;
        continue;
      }
      // A name runs to the first '}', so "{a{b}" yields the name "a{b".
      const auto close = t.find('}', i + 1);
      if (close == std::string_view::npos) {
        throw InvalidArgument("Unmatched '{' in the command template (write a literal brace as {{).");
      }
      name(t.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        text('}');
        ++i;
        continue;
      }
      throw InvalidArgument("Single '}' in the command template (write a literal brace as }}).");
    } else {
      text(c);
    }
  }
}

}  // namespace

// Each placeholder is resolved through lookup. An unknown one throws, naming it and the known set,
// so no partly filled string is returned.
std::string fill_template(std::string_view text, const PlaceholderLookup& lookup, std::string_view known) {
  std::string out;
  out.reserve(text.size());
  scan_template(
      text, [&](char c) { out += c; },
      [&](std::string_view name) {
        const auto value = lookup(name);
        if (!value) {
          throw InvalidArgument(fmt::format(
              "Unknown placeholder '{{{}}}' in the command template: only {} are filled "
              "(write a literal brace as {{{{ or }}}}).",
              name, known));
        }
        out += *value;
      });
  return out;
}

// Returns each name once, in the order first seen: "{input} {output} {input}" gives input, output.
// Literal text is dropped, but malformed braces still throw.
std::vector<std::string> placeholder_names(std::string_view text) {
  std::vector<std::string> names;
  scan_template(
      text, [](char) {},
      [&](std::string_view name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
      });
  return names;
}

// Fills only {input} and {output}, inserting the paths as they are, without quoting.
std::string fill_placeholders(std::string_view text, std::string_view input_path, std::string_view output_path) {
  return fill_template(
      text,
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "input") return std::string(input_path);
        if (name == "output") return std::string(output_path);
        return std::nullopt;
      },
      "{input} and {output}");
}

std::vector<std::string> split_command(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_blank(c)) {
      // in_word rather than an empty word decides the push, so '' still yields an empty argument.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) {
        throw InvalidArgument(fmt::format("No closing quotation in the command: {}", s));
      }
      word.append(s.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) throw InvalidArgument(fmt::format("No closing quotation in the command: {}", s));
        const char d = s[j];
        if (d == '"') break;
        if (d == '\\' && j + 1 < s.size() && (s[j + 1] == '"' || s[j + 1] == '\\')) {
          word += s[++j];
        } else {
          word += d;
        }
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) throw InvalidArgument(fmt::format("No escaped character after '\\' in the command: {}", s));
      word += s[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// --- CLIExecutor ------------------------------------------------------------------

CLIExecutor::CLIExecutor(std::string command_template_, std::string input_path_, std::string output_path_)
    : command_template(std::move(command_template_)),
      input_path(std::move(input_path_)),
      output_path(std::move(output_path_)) {}

// The template filled as one string, used only for the console message; the program's arguments
// come from command_words.
std::string CLIExecutor::command_text() const { return fill_placeholders(command_template, input_path, output_path); }

std::vector<std::string> CLIExecutor::command_words() const {
  // Split first, fill afterwards: a path with blanks or quotes stays one
  // argument instead of being split or re-interpreted.
  std::vector<std::string> words = split_command(command_template);
  for (auto& w : words) w = fill_placeholders(w, input_path, output_path);
  // Checked after filling, so a template of blanks alone is refused.
  if (words.empty()) throw InvalidArgument("The command template names no program.");
  return words;
}

DataTable CLIExecutor::run(const DataTable& samples) {
  // Template errors reach the caller before anything is written.
  const std::string cmd = command_text();
  const std::vector<std::string> words = command_words();

  write_csv(samples, input_path);
  // An output file left by an earlier run would otherwise pass for this
  // run's answer when the solver fails to write one.
  std::error_code ec;
  // Removing a file that does not exist sets no error, so only a real failure, such as missing
  // permission, reaches the throw.
  std::filesystem::remove(output_path, ec);
  if (ec) {
    throw InvalidArgument(fmt::format("Cannot remove the old output file {}: {}", output_path, ec.message()));
  }

  console::print(fmt::format("   -> Executing Isolated Process: {}", cmd));

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers point into words, which lives until run returns; posix_spawnp takes char*
  // elements, hence the const_cast.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // The solver writes to the same terminal: our buffered lines go first.
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid = 0;
  // posix_spawnp searches PATH when argv[0] has no slash. It returns an error number rather than
  // setting errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    throw InvalidArgument(fmt::format("Cannot start the solver program '{}': {}", words[0], std::strerror(rc)));
  }

  int status = 0;
  // Without a cancel flag the wait simply blocks. With one, waitpid is polled every kPollInterval
  // and cancelled() is checked between polls.
  if (cancel_flag() == nullptr) {
    status = wait_blocking(pid);
  } else {
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
      if (cancelled()) {
        terminate_child(pid);
        console::print("   -> Simulation interrupted: the solver process was stopped.");
        // A cancelled run answers with an empty table, just like a failed one.
        return DataTable();
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  const int code = exit_code(status);
  if (code != 0 && cancelled()) {
    // Ctrl-C in a terminal reaches the solver too, which may end first.
    console::print("   -> Simulation interrupted: the solver process was stopped.");
    return DataTable();
  }
  // A solver ended by SIGSEGV, for example, is reported here as -11.
  if (code != 0) {
    console::print(fmt::format("   -> Simulation FAILED (Exit Code {}).", code));
    return DataTable();
  }
  // ec is reused here; an error from exists is treated as no output file.
  if (!std::filesystem::exists(output_path, ec)) {
    console::print("   -> Simulation failed to produce an output file.");
    return DataTable();
  }

  try {
    DataTable out = read_csv(output_path);
    std::vector<std::string> missing;
    for (const auto& name : samples.columns()) {
      if (!out.has_column(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      // Missing input columns are copied back by row position only when the row counts match;
      // otherwise rows cannot be paired and the batch fails.
      if (out.n_rows() == samples.n_rows()) {
        console::print(
            fmt::format("   -> Info: Auto-stitching missing input columns {} back to results.", repr(missing)));
        for (const auto& name : missing) out.set_column(name, samples.column(name));
      } else {
        console::print(fmt::format("   -> ERROR: External solver returned {} rows, but we sent {}.", out.n_rows(),
                                   samples.n_rows()));
        console::print(fmt::format("   -> Cannot safely align missing input columns {}.", repr(missing)));
        return DataTable();
      }
    }
    return out;
  } catch (const std::exception& e) {
    console::print(fmt::format("   -> Failed to read output file: {}", e.what()));
    return DataTable();
  }
}

// --- MatlabExecutor ------------------------------------------------------------------

std::string matlab_command_template(std::string name) {
  // Every ".m" in the name is removed, e.g. "wrapper.m" becomes "wrapper".
  for (auto pos = name.find(".m"); pos != std::string::npos; pos = name.find(".m", pos)) name.erase(pos, 2);
  // Braces in the name are text, not placeholders.
  std::string escaped;
  for (char c : name) {
    escaped += c;
    // Doubled braces are read by fill_template as literal text.
    if (c == '{' || c == '}') escaped += c;
  }
  name = escaped;
  // {{input}} in the format string yields {input} in the template, to be filled later per
  // argument. The result is, e.g., matlab -batch "wrapper('{input}', '{output}')" -nosplash
  // -nodesktop.
  return fmt::format("matlab -batch \"{}('{{input}}', '{{output}}')\" -nosplash -nodesktop", name);
}

// Only the template differs from CLIExecutor; spawning, waiting and reading the output are
// inherited.
MatlabExecutor::MatlabExecutor(const std::string& wrapper_name, std::string input_path_, std::string output_path_)
    : CLIExecutor(matlab_command_template(wrapper_name), std::move(input_path_), std::move(output_path_)) {}

}  // namespace tessaron::executors
