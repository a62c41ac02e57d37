/*
 * Runs every row of a batch as its own solver process and turns the answers back into one table.
 * The PointBatch constructor splits the command template, checks each placeholder on a dry fill,
 * then makes a fresh batch folder holding one input CSV and one filled word list per row. collect
 * turns one ended run's exit code, logs and answer into a PointResult, and finish joins the
 * results into the outcome column. PointExecutor::run builds a PointBatch, keeps up to `width`
 * children running, polls them, enforces the timeout and honours the cancel flag, then hands the
 * results to finish.
 */
#include "tessaron/runs/point_runs.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/runs/process.hpp"

namespace tessaron::executors {
namespace fs = std::filesystem;
namespace {

// The poll loop sleeps this long only after a round in which no child ended, so finished runs are
// replaced at once.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Longest piece of a solver's own message quoted in a failure reason.
constexpr std::size_t kMaxQuoted = 200;

// A file that cannot be opened reads as an empty string, so absent logs give no quoted text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Keeps the last non-blank line, trimmed; a 250-character line comes back as its first 200
// characters followed by "...".
std::string last_line(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (auto t = trim(l); !t.empty()) line = std::move(t);
  }
  if (line.size() > kMaxQuoted) line = line.substr(0, kMaxQuoted) + "...";
  return line;
}

// A number read from a solver's answer; the reason when it is none.
PointResult read_number(const Cell& cell, std::string_view what) {
  // A text cell is parsed as well, so a solver that prints "3.5" counts as a number; a True/False
  // cell leaves v empty and fails.
  std::optional<double> v;
  if (cell.is_missing()) return {.failure = fmt::format("the solver left {} empty", what)};
  if (cell.is_number()) {
    v = cell.as_double();
  } else if (cell.is_text()) {
    v = parse_number(cell.as_text());
  }
  if (!v) {
    std::string shown = cell.is_text() ? cell.as_text() : std::string("True/False");
    if (shown.size() > kMaxQuoted) shown = shown.substr(0, kMaxQuoted) + "...";
    return {.failure = fmt::format("{} is not a number: {}", what, repr(shown))};
  }
  // NaN and infinities are refused, so a successful point always carries a finite value.
  if (!std::isfinite(*v)) return {.failure = fmt::format("{} is not a finite number: {}", what, repr(*v))};
  return {.value = *v};
}

// "{{" and "}}" are fmt escapes, so the message reads "{input}, {output} and the batch columns
// [...]".
std::string known_names(const DataTable& samples) {
  return fmt::format("{{input}}, {{output}} and the batch columns {}", repr(samples.columns()));
}

}  // namespace

std::string placeholder_text(const Cell& cell) {
  if (cell.is_missing()) return "nan";
  // Whole numbers go through long long, so an integer cell 3 fills as "3" rather than "3.0";
  // booleans fill as True/False.
  if (cell.is_integer()) return repr(static_cast<long long>(cell.as_int()));
  if (cell.is_number()) return repr(cell.as_double());
  if (cell.is_text()) return cell.as_text();
  return cell.as_bool() ? "True" : "False";
}

// --- PointBatch ---------------------------------------------------------------------

PointBatch::PointBatch(const std::string& command_template, const DataTable& samples, std::string outcome_col,
                       const fs::path& work_dir)
    : samples_(samples.copy()), outcome_col_(std::move(outcome_col)) {
  // Split first, fill afterwards: a value with blanks or quotes stays one
  // argument and is never read as shell syntax.
  const std::vector<std::string> pattern = split_command(command_template);
  if (pattern.empty()) throw InvalidArgument("The command template names no program.");
  // A word naming {output} anywhere switches the batch to reading output.csv; without one, the
  // answer is the last stdout line.
  for (const auto& word : pattern) {
    const auto names = placeholder_names(word);
    if (std::find(names.begin(), names.end(), "output") != names.end()) output_file_ = true;
  }
  const std::string known = known_names(samples_);
  // Every placeholder is checked before anything is written, on a stand-in
  // row when the batch is empty.
  const auto fill = [&](std::size_t row, const fs::path& dir) {
    std::vector<std::string> words;
    words.reserve(pattern.size());
    for (const auto& word : pattern) {
      words.push_back(fill_template(
          word,
          [&](std::string_view name) -> std::optional<std::string> {
            // dir is under an absolute root, so the solver gets absolute paths whatever its
            // working folder.
            if (name == "input") return (dir / kPointInputFile).string();
            if (name == "output") return (dir / kPointOutputFile).string();
            if (!samples_.has_column(name)) return std::nullopt;
            // Only the dry fill of an empty batch reaches this; the name has been checked and the
            // value does not matter.
            if (samples_.n_rows() == 0) return std::string();
            return placeholder_text(samples_.column(name)[row]);
          },
          known));
      // Arguments reach the program as C strings, where a NUL would silently cut the word short.
      if (words.back().find('\0') != std::string::npos) {
        throw InvalidArgument("A command word holds a NUL character, which no program can receive.");
      }
    }
    return words;
  };
  (void)fill(0, "/");

  std::error_code ec;
  const fs::path root = fs::absolute(work_dir);
  fs::create_directories(root, ec);
  if (ec) throw InvalidArgument(fmt::format("Cannot create the working folder {}: {}", root.string(), ec.message()));
  // mkdtemp replaces XXXXXX in place and creates the folder under a unique name, so batches
  // sharing work_dir do not collide.
  std::string pattern_path = (root / "batch-XXXXXX").string();
  if (::mkdtemp(pattern_path.data()) == nullptr) {
    throw InvalidArgument(
        fmt::format("Cannot create a batch folder in {}: {}", root.string(), std::generic_category().message(errno)));
  }
  folder_ = pattern_path;

  const auto columns = samples_.columns();
  // Each input.csv is the batch filtered to row i: the header and every column, one data row.
  for (std::size_t i = 0; i < samples_.n_rows(); ++i) {
    const fs::path dir = point_folder(i);
    fs::create_directory(dir);
    std::vector<bool> keep(samples_.n_rows(), false);
    keep[i] = true;
    write_csv(samples_.filter(keep), dir / kPointInputFile);
    words_.push_back(fill(i, dir));
  }
}

fs::path PointBatch::point_folder(std::size_t i) const { return folder_ / fmt::format("point-{}", i); }

// The error_code overload makes removing an absent file a no-op instead of an exception.
void PointBatch::clear_point(std::size_t i) const {
  std::error_code ec;
  for (const char* name : {kPointOutputFile, kPointStdoutFile, kPointStderrFile}) {
    fs::remove(point_folder(i) / name, ec);
  }
}

PointResult PointBatch::collect(std::size_t i, int code) const {
  const fs::path dir = point_folder(i);
  // A negative code is a signal: -15 gives "killed by signal 15", followed by stderr's last
  // non-blank line in parentheses when there is one.
  if (code != 0) {
    std::string reason = code < 0 ? fmt::format("killed by signal {}", -code) : fmt::format("exit code {}", code);
    if (auto said = last_line(slurp(dir / kPointStderrFile)); !said.empty()) {
      reason += fmt::format(" ({})", said);
    }
    return {.failure = reason};
  }
  if (!output_file_) {
    const std::string line = last_line(slurp(dir / kPointStdoutFile));
    if (line.empty()) return {.failure = "the solver printed no outcome on standard output"};
    return read_number(Cell(line), "the printed outcome");
  }
  std::error_code ec;
  if (!fs::exists(dir / kPointOutputFile, ec)) return {.failure = "the solver wrote no output file"};
  // Any exception from reading or parsing the CSV becomes that point's failure instead of failing
  // the batch.
  try {
    const DataTable out = read_csv(dir / kPointOutputFile);
    if (!out.has_column(outcome_col_)) {
      return {.failure = fmt::format("the output file has no column {} (columns: {})", repr(outcome_col_),
                                     repr(out.columns()))};
    }
    // Only exactly one row is accepted, as the answer belongs to one point.
    if (out.n_rows() != 1) {
      return {.failure = fmt::format("the output file has {} rows instead of 1", out.n_rows())};
    }
    return read_number(out.column(outcome_col_)[0], fmt::format("the output's {}", repr(outcome_col_)));
  } catch (const std::exception& e) {
    return {.failure = fmt::format("the output file cannot be read: {}", e.what())};
  }
}

// results[i] belongs to row i of samples_, so the outcome column lines up with the batch rows.
DataTable PointBatch::finish(const std::vector<PointResult>& results, std::vector<PointFailure>* failures) const {
  std::vector<Cell> values;
  values.reserve(results.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].ok()) {
      values.emplace_back(results[i].value);
      continue;
    }
    values.emplace_back(Cell::missing());
    ++failed;
    console::print(
        fmt::format("   -> Point {} FAILED: {} (files in {})", i, results[i].failure, point_folder(i).string()));
    if (failures != nullptr) failures->push_back({i, results[i].failure});
  }
  console::print(
      fmt::format("   -> {} of {} points succeeded, {} failed.", results.size() - failed, results.size(), failed));
  DataTable out = samples_.copy();
  out.set_column(outcome_col_, std::move(values));
  return out;
}

// --- PointExecutor ------------------------------------------------------------------

void PointExecutorOptions::validate() const {
  if (outcome_col.empty()) throw InvalidArgument("outcome_col must name the outcome column the solver fills");
  if (parallel < 1) throw InvalidArgument(fmt::format("parallel must be at least 1, got {}", parallel));
  // NaN fails the > 0 comparison, so a NaN timeout is refused along with zero, negative and
  // infinite ones.
  if (timeout_seconds && !(*timeout_seconds > 0.0 && std::isfinite(*timeout_seconds))) {
    throw InvalidArgument(fmt::format("timeout_seconds must be a positive number, got {}", repr(*timeout_seconds)));
  }
}

PointExecutor::PointExecutor(std::string command_template_, PointExecutorOptions options_)
    : command_template(std::move(command_template_)), options(std::move(options_)) {
  // options is public and can change after construction, which is why run validates again.
  options.validate();
}

DataTable PointExecutor::run(const DataTable& samples) {
  options.validate();
  failures_.clear();
  const PointBatch batch(command_template, samples, options.outcome_col, options.work_dir);
  const std::size_t n = batch.size();
  // Example: parallel 8 with 3 points gives width 3; an empty batch gives width 1.
  const std::size_t width =
      std::min<std::size_t>(static_cast<std::size_t>(options.parallel), std::max<std::size_t>(n, 1));
  console::print(fmt::format("   -> Running {} points, {} at a time, in {}", n, width, batch.folder().string()));

  using Clock = std::chrono::steady_clock;
  struct Running {
    std::size_t index;
    process::Child child;
    Clock::time_point started;
  };
  std::vector<PointResult> results(n);
  std::vector<Running> running;
  std::size_t next = 0, done = 0, failed = 0;
  // total n + 1 never matches a real snapshot, so the first report always reaches the callback.
  BatchProgress last{.total = n + 1};
  const auto report = [&] {
    const BatchProgress now{.total = n, .pending = n - next, .running = running.size(), .done = done, .failed = failed};
    if (now != last) report_progress(now);
    last = now;
  };
  const auto timeout = options.timeout_seconds
                           ? std::optional<Clock::duration>(std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(*options.timeout_seconds)))
                           : std::nullopt;

  for (;;) {
    // Starts children until the width is filled or every point has started; a raised cancel flag
    // stops new starts.
    while (running.size() < width && next < n && !cancelled()) {
      const fs::path dir = batch.point_folder(next);
      try {
        running.push_back({next,
                           process::Child(batch.words(next), {.working_dir = dir,
                                                              .stdout_path = dir / kPointStdoutFile,
                                                              .stderr_path = dir / kPointStderrFile}),
                           Clock::now()});
      } catch (const std::system_error& e) {
        // Children already started are stopped before the error propagates, so a failed start
        // leaves no solver running.
        for (auto& r : running) r.child.terminate();
        throw InvalidArgument(
            fmt::format("Cannot start the solver program '{}': {}", batch.words(next)[0], e.code().message()));
      }
      ++next;
    }
    report();
    // The batch ends only when every point has started and none is still running.
    if (running.empty() && next == n) break;
    if (cancelled()) {
      for (auto& r : running) r.child.terminate();
      console::print(fmt::format("   -> Simulation interrupted: {} solver processes were stopped.", running.size()));
      return DataTable();
    }
    bool changed = false;
    for (auto it = running.begin(); it != running.end();) {
      std::optional<int> code = it->child.poll();
      // The timeout is checked only for a child that has not ended; its result becomes the timeout
      // reason instead of collect's answer.
      if (!code && timeout && Clock::now() - it->started > *timeout) {
        it->child.terminate();
        results[it->index] = {.failure = fmt::format("timed out after {} s", repr(*options.timeout_seconds))};
      } else if (code) {
        results[it->index] = batch.collect(it->index, *code);
      } else {
        ++it;
        continue;
      }
      (results[it->index].ok() ? done : failed) += 1;
      it = running.erase(it);
      changed = true;
    }
    if (!changed) std::this_thread::sleep_for(kPollInterval);
  }
  // failures_ was cleared at the start of run, so it lists only this batch's failed points.
  return batch.finish(results, &failures_);
}

}  // namespace tessaron::executors
