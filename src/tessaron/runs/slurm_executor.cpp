/*
 * Turns a batch into one Slurm job array and follows it until every point has an outcome or the
 * run is given up. run writes each point's command.sh and the batch's task.sh, submits all points
 * with sbatch, then loops: it naps, checks for a cancel, asks squeue, and settles each watched
 * point, first from its exit-code file and otherwise from squeue's listing or its absence. Once
 * every watched point is settled and squeue lists nothing, the failed points still within their
 * retries are submitted as a new array, and the loop goes on. The id of the array being watched
 * lives in job, and a guard scancels it if run leaves in any way other than a finished array.
 */
#include "tessaron/runs/slurm_executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/runs/process.hpp"

namespace tessaron::executors {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
// File names inside each point folder (exit-code, command.sh) and the batch folder (task.sh);
// task_script writes the same names into the shell script.
constexpr const char* kExitFile = "exit-code";
constexpr const char* kTaskScript = "task.sh";
constexpr const char* kCommandScript = "command.sh";
// A Slurm command that has not answered by then is taken as failed.
constexpr auto kCommandTimeout = std::chrono::seconds(120);
// How long squeue may keep failing before the batch is given up.
constexpr auto kSqueueOutage = std::chrono::minutes(10);
// How long a cancelled array may take to leave squeue.
constexpr auto kCancelWait = std::chrono::seconds(60);
// nap sleeps in slices this long, so a cancel is noticed within about 50 ms.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);
// Exit status the task script gives when it cannot enter its point folder.
constexpr int kNoFolderExit = 100;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // A string of only spaces, tabs and line ends gives an empty string.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::size_t> to_index(std::string_view s) {
  std::size_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Accepts only plain digits filling the whole string: "12" gives 12, while "12x", "-1" and ""
  // give nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void write_file(const fs::path& path, const std::string& text, bool executable) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check makes a write error that shows up only when the buffer is flushed
  // count too.
  out.close();
  if (!out) throw InvalidArgument(fmt::format("Cannot write {}", path.string()));
  // Executable files get rwxr-xr-x so the shell on the compute node can run them as any member of
  // the group.
  if (executable)
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The array's script. Values never appear in it: it only runs the point's
// command.sh, whose words are quoted literally.
std::string task_script(const std::optional<double>& timeout) {
  // Without a timeout the task runs command.sh directly; with one, timeout sends SIGTERM at the
  // limit and SIGKILL 10 s later.
  std::string run = "/bin/sh ./command.sh";
  if (timeout) {
    // coreutils' timeout signals the command's whole process group; a
    // solver that ignores SIGTERM is killed 10 s later.
    run = fmt::format("timeout -k 10 {} {}", repr(*timeout), run);
  }
  // The doubled braces are fmt escapes and come out as single braces in the script. The solver
  // runs in the background and the script waits on it, so the trap can run during the wait; 143 is
  // 128 plus SIGTERM's 15.
  return fmt::format(
      "#!/bin/sh\n"
      "# One task of a Tessaron job array: runs the solver of point $SLURM_ARRAY_TASK_ID\n"
      "# in its folder and records its exit status in {0} (written last, renamed\n"
      "# into place, so the file is complete once it exists).\n"
      "cd \"point-${{SLURM_ARRAY_TASK_ID:?}}\" || exit {1}\n"
      "rm -f {0}\n"
      "# A cancel may reach only this script; its solver, orphaned, would then\n"
      "# escape a process tracker that follows parents. Pass the signal on to\n"
      "# the solver and to everything in this task's process group.\n"
      "solver=\n"
      "trap 'trap - TERM INT; [ -n \"$solver\" ] && kill -TERM \"$solver\" 2>/dev/null; kill -TERM 0 2>/dev/null; exit "
      "143' TERM INT\n"
      "{2} </dev/null >{3} 2>{4} &\n"
      "solver=$!\n"
      "wait \"$solver\"\n"
      "code=$?\n"
      "echo \"$code\" >{0}.part && mv -f {0}.part {0}\n"
      "exit \"$code\"\n",
      kExitFile, kNoFolderExit, run, kPointStdoutFile, kPointStderrFile);
}

std::string command_script(const std::vector<std::string>& words) {
  std::string line = "exec";
  // exec replaces the shell with the solver, so signals sent to the script's child reach the
  // solver itself. Example: {"solve", "a b"} gives exec 'solve' 'a b'.
  for (const auto& w : words) line += " " + process::shell_quote(w);
  return "#!/bin/sh\n" + line + "\n";
}

// waiting is a point's state before its first submission; report counts it with pending.
enum class State { waiting, pending, running, done, failed };

struct Point {
  State state = State::waiting;
  // Number of submissions so far, compared with options.retries when failed points are chosen
  // again.
  int attempts = 0;
  bool in_array = false;  // part of the array now being watched
  // When squeue was first seen not listing this task; the exit-file grace period is measured from
  // here.
  std::optional<Clock::time_point> absent_since;
  PointResult result;
};

// Sleeps about `seconds`, waking early when the flag is raised.
void nap(double seconds, const Executor& executor) {
  // A fractional number of seconds such as 0.5 is kept exactly, since it is converted to the
  // clock's own duration.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until && !executor.cancelled()) std::this_thread::sleep_for(kSleepSlice);
}

struct SqueueAnswer {
  bool ok = false;
  std::vector<SlurmTaskState> tasks{};
  std::string error{};
};

// An answer with ok false means squeue could not say; ok with no tasks means the job is gone. The
// caller treats the two very differently.
SqueueAnswer ask_squeue(const std::string& job) {
  process::Captured c;
  try {
    c = process::run_and_capture({"squeue", "--noheader", "--array", "--jobs=" + job, "--format=%i %T"},
                                 kCommandTimeout);
  } catch (const std::system_error& e) {
    return {.error = fmt::format("cannot start squeue: {}", e.code().message())};
  }
  // A job that has ended and been purged is "invalid": nothing is left of it.
  if (c.code != 0 && c.err.find("Invalid job id") != std::string::npos) return {.ok = true};
  if (c.code != 0 || c.timed_out) {
    return {.error = trim(c.err).empty() ? fmt::format("squeue ended with exit code {}", c.code) : trim(c.err)};
  }
  return {.ok = true, .tasks = parse_squeue(c.out, job)};
}

std::string describe(const process::Captured& c, const char* program) {
  std::string said = trim(c.err);
  if (said.empty()) said = trim(c.out);
  // A time-out is reported as such, even when the command had printed something before it was
  // stopped.
  if (c.timed_out) return fmt::format("{} did not answer within {} s", program, kCommandTimeout.count());
  return said.empty() ? fmt::format("{} ended with exit code {}", program, c.code) : said;
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------

std::string slurm_array_spec(const std::vector<std::size_t>& indices, std::int64_t max) {
  // Indices must be sorted ascending for ranges to form. Example: {0,1,2,3,5,7,8,9} with max 2
  // gives "0-3,5,7-9%2"; an empty list gives "", or just "%max".
  std::string text;
  for (std::size_t i = 0; i < indices.size();) {
    std::size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += j == i ? fmt::format("{}", indices[i]) : fmt::format("{}-{}", indices[i], indices[j]);
    i = j + 1;
  }
  if (max > 0) text += fmt::format("%{}", max);
  return text;
}

std::vector<SlurmTaskState> parse_squeue(const std::string& text, const std::string& job_id) {
  std::vector<SlurmTaskState> out;
  std::istringstream in(text);
  // The trailing underscore keeps job 1234 from matching job 123: "1234_5" does not start with
  // "123_".
  const std::string prefix = job_id + "_";
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, state;
    // Lines with fewer than two words, or of another job, are skipped.
    if (!(words >> id >> state) || id.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(id).substr(prefix.size());
    // Example, for job "123": "123_4 RUNNING" gives task 4 in state RUNNING.
    if (auto task = to_index(rest)) {
      out.push_back({*task, state});
      continue;
    }
    // "[2-7%2]" or "[1,3-4]": the tasks not yet started, in one line.
    if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') continue;
    rest = rest.substr(1, rest.size() - 2);
    // Drops the "%max" throttle, so "2-7%2" is read as the range 2-7; a comma list such as "1,3-4"
    // gives tasks 1, 3 and 4.
    rest = rest.substr(0, rest.find('%'));
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      const auto dash = part.find('-');
      const auto lo = to_index(part.substr(0, dash));
      // A part without a dash, such as "5", is a range of one; a part with a bad number on either
      // side is skipped.
      const auto hi = dash == std::string_view::npos ? lo : to_index(part.substr(dash + 1));
      if (lo && hi) {
        for (std::size_t t = *lo; t <= *hi; ++t) out.push_back({t, state});
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return out;
}

void SlurmOptions::validate() const {
  if (outcome_col.empty()) throw InvalidArgument("outcome_col must name the outcome column the solver fills");
  if (cpus_per_task < 1) throw InvalidArgument(fmt::format("cpus_per_task must be at least 1, got {}", cpus_per_task));
  if (max_simultaneous < 0) {
    throw InvalidArgument(fmt::format("max_simultaneous must be 0 (no limit) or more, got {}", max_simultaneous));
  }
  if (retries < 0) throw InvalidArgument(fmt::format("retries must be 0 or more, got {}", retries));
  // The negated comparison rejects NaN as well as zero, negative and infinite values.
  if (timeout_seconds && !(*timeout_seconds > 0.0 && std::isfinite(*timeout_seconds))) {
    throw InvalidArgument(fmt::format("timeout_seconds must be a positive number, got {}", repr(*timeout_seconds)));
  }
  if (!(poll_seconds > 0.0 && std::isfinite(poll_seconds))) {
    throw InvalidArgument(fmt::format("poll_seconds must be a positive number, got {}", repr(poll_seconds)));
  }
  if (!(exit_file_grace_seconds >= 0.0 && std::isfinite(exit_file_grace_seconds))) {
    throw InvalidArgument(
        fmt::format("exit_file_grace_seconds must be 0 or more, got {}", repr(exit_file_grace_seconds)));
  }
  if (job_name.empty()) throw InvalidArgument("job_name must not be empty");
}

// --- SlurmExecutor -----------------------------------------------------------------------

SlurmExecutor::SlurmExecutor(std::string command_template_, SlurmOptions options_)
    : command_template(std::move(command_template_)), options(std::move(options_)) {
  // Checked here so that bad options fail at construction; run checks again because options is a
  // public field.
  options.validate();
}

DataTable SlurmExecutor::run(const DataTable& samples) {
  options.validate();
  failures_.clear();
  const PointBatch batch(command_template, samples, options.outcome_col, options.work_dir);
  const std::size_t n = batch.size();
  // An empty table submits nothing and writes no scripts.
  if (n == 0) return batch.finish({});
  for (std::size_t i = 0; i < n; ++i) {
    // Every command.sh is written before the array exists, since any task may start as soon as
    // sbatch accepts it.
    write_file(batch.point_folder(i) / kCommandScript, command_script(batch.words(i)), true);
  }
  const fs::path script = batch.folder() / kTaskScript;
  write_file(script, task_script(options.timeout_seconds), true);

  std::vector<Point> points(n);
  std::string job;  // the array now being watched

  // An array must not outlive the run, whatever ends it.
  struct CancelOnExit {
    // Points at run's job string, so the guard sees whichever array is current when it runs; an
    // empty string means nothing to cancel. Errors are swallowed because this runs in a
    // destructor.
    std::string* job;
    ~CancelOnExit() {
      if (!job->empty()) {
        try {
          (void)process::run_and_capture({"scancel", *job}, kCommandTimeout);
        } catch (...) {
        }
      }
    }
  } cancel_on_exit{&job};

  // A total that no real count can have makes the first report always differ from last and be
  // sent.
  BatchProgress last{.total = n + 1};
  const auto report = [&] {
    BatchProgress now{.total = n};
    for (const auto& p : points) {
      switch (p.state) {
        case State::waiting:
        case State::pending:
          ++now.pending;
          break;
        case State::running:
          ++now.running;
          break;
        case State::done:
          ++now.done;
          break;
        case State::failed:
          ++now.failed;
          break;
      }
    }
    // Sent only when a count changed, so a quiet poll reports nothing.
    if (now != last) report_progress(now);
    last = now;
  };

  // Submits the given points as one array; the error text when sbatch refuses.
  const auto submit = [&](const std::vector<std::size_t>& indices) -> std::optional<std::string> {
    for (std::size_t i : indices) {
      // Old outputs and a stale exit-code file are removed first; otherwise a retry would be
      // settled by the previous attempt's result.
      batch.clear_point(i);
      std::error_code ec;
      fs::remove(batch.point_folder(i) / kExitFile, ec);
    }
    // The throttle never exceeds the array's size: with max_simultaneous 8 and 3 indices, %3 is
    // used; 0 gives no throttle.
    const auto max = options.max_simultaneous > 0
                         ? std::min<std::int64_t>(options.max_simultaneous, static_cast<std::int64_t>(indices.size()))
                         : 0;
    // --chdir puts each task in the batch folder where task.sh cds into point-N; --output uses %a,
    // the task index, and append mode keeps a point's log across retries.
    std::vector<std::string> words = {"sbatch",
                                      "--parsable",
                                      "--array=" + slurm_array_spec(indices, max),
                                      "--job-name=" + options.job_name,
                                      "--chdir=" + batch.folder().string(),
                                      "--output=" + (batch.folder() / "point-%a" / "slurm.log").string(),
                                      "--open-mode=append",
                                      "--ntasks=1",
                                      fmt::format("--cpus-per-task={}", options.cpus_per_task)};
    if (!options.partition.empty()) words.push_back("--partition=" + options.partition);
    if (!options.time_limit.empty()) words.push_back("--time=" + options.time_limit);
    words.insert(words.end(), options.sbatch_args.begin(), options.sbatch_args.end());
    words.push_back(script.string());
    process::Captured c;
    try {
      c = process::run_and_capture(words, kCommandTimeout);
    } catch (const std::system_error& e) {
      return fmt::format("cannot start sbatch: {}", e.code().message());
    }
    // --parsable prints the job id, followed by ";cluster" on some setups, so only the part before
    // any ';' is used and it must be a number.
    const std::string id = trim(c.out.substr(0, c.out.find(';')));
    if (c.code != 0 || c.timed_out || !to_index(id)) return describe(c, "sbatch");
    job = id;
    // Only the points of the new array are watched; points settled earlier keep their state and
    // result.
    for (auto& p : points) p.in_array = false;
    for (std::size_t i : indices) {
      auto& p = points[i];
      p.state = State::pending;
      p.in_array = true;
      p.absent_since.reset();
      ++p.attempts;
    }
    console::print(fmt::format(
        "   -> Submitted job array {}: {} task{}{}, in {}", job, indices.size(), indices.size() == 1 ? "" : "s",
        max > 0 ? fmt::format(", at most {} at once", max) : std::string(), batch.folder().string()));
    return std::nullopt;
  };

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // A refused first submission throws; job is still empty, so the guard sends no scancel.
  if (auto error = submit(all)) {
    throw InvalidArgument(fmt::format("Slurm refused the job array: {}", *error));
  }
  report();

  std::optional<Clock::time_point> squeue_failing_since;
  for (;;) {
    // The nap ends early on a cancel, which is then handled before squeue is asked again.
    nap(options.poll_seconds, *this);
    if (cancelled()) {
      console::print(fmt::format("   -> Cancelling job array {}...", job));
      process::Captured c;
      try {
        c = process::run_and_capture({"scancel", job}, kCommandTimeout);
      } catch (const std::system_error& e) {
        c = {.code = -1, .err = e.code().message()};
      }
      if (c.code != 0) console::print(fmt::format("   -> scancel failed: {}", describe(c, "scancel")));
      // Asks squeue every 250 ms, for up to 60 s, until it lists no task of the array; a squeue
      // failure counts as still listed.
      const auto until = Clock::now() + kCancelWait;
      bool gone = false;
      while (Clock::now() < until) {
        const SqueueAnswer a = ask_squeue(job);
        if (a.ok && a.tasks.empty()) {
          gone = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      console::print(gone ? fmt::format("   -> Job array {} cancelled.", job)
                          : fmt::format("   -> Job array {} still listed by squeue after scancel.", job));
      // Cleared so the guard does not scancel the array a second time.
      job.clear();
      return DataTable();
    }

    const SqueueAnswer answer = ask_squeue(job);
    std::map<std::size_t, std::string> listed;
    if (answer.ok) {
      squeue_failing_since.reset();
      for (const auto& t : answer.tasks) listed[t.task] = t.state;
    } else {
      // The start of an outage is stored and printed once; a later good answer resets it.
      if (!squeue_failing_since) {
        squeue_failing_since = Clock::now();
        console::print(fmt::format("   -> squeue failed ({}); still trying.", answer.error));
      }
      // Points already settled keep their results; only the pending and running ones of this array
      // fail.
      if (Clock::now() - *squeue_failing_since > kSqueueOutage) {
        console::print(fmt::format("   -> squeue has failed for {} minutes: giving up job array {}.",
                                   std::chrono::duration_cast<std::chrono::minutes>(kSqueueOutage).count(), job));
        for (auto& p : points) {
          if (p.in_array && (p.state == State::pending || p.state == State::running)) {
            p.state = State::failed;
            p.result = {.failure = fmt::format("lost contact with Slurm: {}", answer.error)};
          }
        }
        // job stays set, so the guard's scancel removes the array.
        break;  // the guard cancels the array
      }
    }

    const auto now = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      auto& p = points[i];
      if (!p.in_array || p.state == State::done || p.state == State::failed) continue;
      const fs::path exit_file = batch.point_folder(i) / kExitFile;
      std::error_code ec;
      // An existing exit file is taken before squeue's listing, since the script renames it into
      // place only once complete.
      if (fs::exists(exit_file, ec)) {
        std::ifstream in(exit_file);
        int code = 0;
        if (in >> code) {
          // The shell reports a solver ended by signal s as 128 + s.
          if (code == kNoFolderExit) {
            p.result = {.failure =
                            fmt::format("the task could not enter its folder {}", batch.point_folder(i).string())};
          } else if (options.timeout_seconds && (code == 124 || code == 128 + 9)) {
            p.result = {.failure = fmt::format("timed out after {} s", repr(*options.timeout_seconds))};
          } else {
            // Statuses 129 to 159 become negated signal numbers, as exit_code gives locally: 139
            // becomes -11, and 143 from the trap becomes -15.
            p.result = batch.collect(i, code > 128 && code < 160 ? -(code - 128) : code);
          }
        } else {
          p.result = {.failure = "the task's exit file cannot be read"};
        }
        p.state = p.result.ok() ? State::done : State::failed;
        continue;
      }
      // Without a squeue answer an absent task cannot be told from a listed one, so it is left as
      // it was.
      if (!answer.ok) continue;
      if (auto it = listed.find(i); it != listed.end()) {
        const std::string& s = it->second;
        // Only these three states count as running; every other listed state, such as PENDING,
        // counts as pending.
        p.state = (s == "RUNNING" || s == "COMPLETING" || s == "CONFIGURING") ? State::running : State::pending;
        p.absent_since.reset();
        continue;
      }
      if (!p.absent_since) p.absent_since = now;
      // Example: with a grace of 30 s and polls every 5 s, a task missing from squeue and without
      // an exit file fails on about the seventh poll after it left.
      if (std::chrono::duration<double>(now - *p.absent_since).count() >= options.exit_file_grace_seconds) {
        p.state = State::failed;
        p.result = {.failure =
                        "the task ended without an exit file (cancelled, out of time, or lost with its node; "
                        "see slurm.log)"};
      }
    }
    report();

    // A task writes its exit file just before it ends: the array is over
    // once every point is settled and squeue has let go of its tasks too,
    // so no task of this batch still holds a CPU when the next one starts.
    const bool settled = std::none_of(points.begin(), points.end(), [](const Point& p) {
      // Any point of the current array still pending or running keeps the array open.
      return p.in_array && (p.state == State::pending || p.state == State::running);
    });
    // A settled array must also be gone from squeue; when squeue is failing, the points' states
    // alone decide.
    if (!settled || (answer.ok && !listed.empty())) continue;
    // The array is over, so the guard has nothing to cancel from here on.
    job.clear();
    std::vector<std::size_t> again;
    for (std::size_t i = 0; i < n; ++i) {
      // With retries 1, a point that failed its first submission (attempts 1) goes again; after
      // failing the second (attempts 2) it stays failed.
      if (points[i].state == State::failed && points[i].attempts <= options.retries) again.push_back(i);
    }
    if (again.empty()) break;
    int attempt = 0;
    // The number printed is the highest attempt that this retry starts for any of its points.
    for (std::size_t i : again) attempt = std::max(attempt, points[i].attempts + 1);
    console::print(fmt::format("   -> Retrying {} failed task{} (attempt {} of {}).", again.size(),
                               again.size() == 1 ? "" : "s", attempt, options.retries + 1));
    // A refused retry ends the loop; the points keep the failure of their last attempt.
    if (auto error = submit(again)) {
      console::print(fmt::format("   -> Slurm refused the retry: {}", *error));
      break;
    }
    report();
  }

  std::vector<PointResult> results;
  results.reserve(n);
  // Moved out in batch order, so result i belongs to row i of the batch.
  for (auto& p : points) results.push_back(std::move(p.result));
  return batch.finish(results, &failures_);
}

}  // namespace tessaron::executors
