// Child processes for the executors: started without a shell, each in a
// process group of its own, watched without blocking, and stopped as a group.
//
// A solver often starts helpers of its own (a mesher, an MPI launcher, a
// script's subprocesses). Running it as the leader of a new process group
// lets a time-out or a cancel stop all of them with one signal, and keeps a
// Ctrl-C typed at the terminal from reaching the solvers behind the caller's
// back: the caller decides when they stop. `run_and_capture` is the small
// synchronous case, for short commands whose output is wanted (sbatch,
// squeue, scancel).
//
// Left out: pipes between children, and standard input (always /dev/null).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::process {

/// How a child is started. Empty paths keep the caller's working folder,
/// standard output or standard error.
struct SpawnOptions {
  std::filesystem::path working_dir{};  ///< the child's working folder
  std::filesystem::path stdout_path{};  ///< file (truncated) receiving standard output
  std::filesystem::path stderr_path{};  ///< file (truncated) receiving standard error
  bool own_group = true;                ///< leader of a new process group
};

/// Exit code of a wait status: the exit status, or the signal number
/// negated for a child ended by a signal (never mistaken for success).
[[nodiscard]] int exit_code(int wait_status);

/// A started child. Ends its process group with SIGKILL and reaps it if it
/// is destroyed while still running, so no child outlives its owner.
class Child {
 public:
  /// Starts `words[0]` (looked up on PATH) with the other words as
  /// arguments. Throws std::system_error when the program cannot be started.
  Child(const std::vector<std::string>& words, const SpawnOptions& options = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// The exit code once the child has ended (reaping it), else nothing.
  [[nodiscard]] std::optional<int> poll();
  /// Blocks until the child ends; its exit code.
  int wait();
  /// SIGTERM to the child's group, up to `grace` for the leader to end,
  /// then SIGKILL to the group; the leader's exit code. Helpers left in the
  /// group after the leader ended are killed too.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void signal_group(int sig) const;

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<int> code_;
};

/// What a finished short command said.
struct Captured {
  int code = 0;  ///< exit code (see exit_code); -SIGKILL when it ran out of time
  std::string out{};
  std::string err{};
  bool timed_out = false;
};

/// Runs `words` (no shell), waits up to `timeout` and returns its exit code
/// and both outputs. Throws std::system_error when it cannot be started.
[[nodiscard]] Captured run_and_capture(const std::vector<std::string>& words,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A word quoted for a POSIX shell so that the shell passes it on
/// unchanged: in single quotes, each single quote written as '\''.
[[nodiscard]] std::string shell_quote(const std::string& word);

}  // namespace tessaron::process
