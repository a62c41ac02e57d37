/*
 * Starts child processes without a shell through posix_spawnp, watches them without blocking, and
 * stops them, as a whole process group when asked. Child's constructor builds a SpawnSetup with
 * stdin on /dev/null, optional output files, an optional working folder, an empty signal mask and
 * default dispositions, then spawns. poll and wait reap the child once and keep its code in code_;
 * after that, signal_group reaches only the group, never the reaped pid. run_and_capture joins
 * these with temporary files to run a short command with a deadline.
 */
#include "tessaron/runs/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

// The child gets the caller's current environment, passed through the process-wide environ array.
extern char** environ;

namespace tessaron::process {
namespace {

// How often terminate and run_and_capture look at the child while waiting for it.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The posix_spawn calls return the error number instead of setting errno, so rc itself becomes the
// error code.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Reads the whole file as raw bytes, for the captured standard output and standard error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Example: a child that called exit(3) gives 3; one killed by SIGKILL (9) gives -9; any other
// status, such as a stopped child, gives -1.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

Child::Child(const std::vector<std::string>& words, const SpawnOptions& options) {
  if (words.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
  SpawnSetup s;
  // Standard input is always /dev/null, so a child that reads it sees end of file and never waits
  // on the terminal.
  check(posix_spawn_file_actions_addopen(&s.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "stdin");
  // The file actions run in the child in order: the output files are opened
  // relative to the caller's folder, before the change of folder.
  if (!options.stdout_path.empty()) {
    check(posix_spawn_file_actions_addopen(&s.actions_, STDOUT_FILENO, options.stdout_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644),
          "stdout");
  }
  if (!options.stderr_path.empty()) {
    check(posix_spawn_file_actions_addopen(&s.actions_, STDERR_FILENO, options.stderr_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644),
          "stderr");
  }
  if (!options.working_dir.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&s.actions_, options.working_dir.c_str()), "chdir");
  }
  // SETSIGMASK with the empty set below means the child starts with no blocked signals, whatever
  // the calling thread blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  check(posix_spawnattr_setsigmask(&s.attr_, &empty_mask), "sigmask");
  // A caller that catches or ignores Ctrl-C must not hand that to the solver.
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored dispositions survive exec, so a caller ignoring SIGPIPE or SIGCHLD would pass that on;
  // SETSIGDEF puts these six back to their defaults in the child.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  check(posix_spawnattr_setsigdefault(&s.attr_, &defaults), "sigdefault");
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its group id, which is what signal_group's kill(-pid_)
    // relies on.
    check(posix_spawnattr_setpgroup(&s.attr_, 0), "pgroup");
  }
  check(posix_spawnattr_setflags(&s.attr_, flags), "flags");

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // posix_spawnp does not write to argv; the const_cast only satisfies its char* const[]
  // parameter, and the words outlive the call.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // The child may write to our terminal: our buffered lines go first.
  std::cout.flush();
  std::fflush(stdout);
  // posix_spawnp searches PATH for argv[0], as the caller's shell would, but runs no shell.
  const int rc = posix_spawnp(&pid_, argv[0], &s.actions_, &s.attr_, argv.data(), environ);
  if (rc != 0) {
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), words[0]);
  }
  // Set only after a successful spawn, so a failed start leaves no group to signal.
  group_ = options.own_group;
}

Child::~Child() {
  // A child already reaped, or moved away (pid_ -1), is left alone.
  if (pid_ > 0 && !code_) {
    signal_group(SIGKILL);
    (void)wait();
  }
}

// The moved-from object keeps code_ but gets pid_ -1, so its destructor kills and waits for
// nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_), group_(other.group_), code_(other.code_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !code_) {
      signal_group(SIGKILL);
      (void)wait();
    }
    pid_ = other.pid_;
    group_ = other.group_;
    code_ = other.code_;
    other.pid_ = -1;
  }
  return *this;
}

void Child::signal_group(int sig) const {
  if (pid_ <= 0) return;
  // The group is signalled even after the leader was reaped, to reach helpers left in it; a lone
  // child is signalled only while unreaped, since a reaped pid may belong to another process.
  if (group_) {
    ::kill(-pid_, sig);
  } else if (!code_) {
    ::kill(pid_, sig);
  }
}

std::optional<int> Child::poll() {
  if (code_ || pid_ <= 0) return code_;
  int status = 0;
  for (;;) {
    // WNOHANG makes waitpid return 0 at once while the child still runs; EINTR retries, and any
    // other error throws.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = exit_code(status);
      return code_;
    }
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
}

int Child::wait() {
  // With no child (pid_ -1) and no code, this gives -1; an already reaped child gives its stored
  // code without calling waitpid again.
  if (code_ || pid_ <= 0) return code_.value_or(-1);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  code_ = exit_code(status);
  return *code_;
}

int Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!code_) {
    signal_group(SIGTERM);
    // The leader gets up to `grace` to end on SIGTERM; poll reaps it as soon as it does.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
  }
  // Whatever the leader left behind in its group goes too.
  signal_group(SIGKILL);
  // Gives the code poll already stored, e.g. -15 if the leader ended on SIGTERM, or waits for the
  // SIGKILL and gives -9.
  return wait();
}

Captured run_and_capture(const std::vector<std::string>& words, std::chrono::milliseconds timeout) {
  // Temporary files rather than pipes: no risk of a full pipe blocking the
  // child while we wait, and no reader threads.
  char out_name[] = "/tmp/tessaron-out-XXXXXX";
  char err_name[] = "/tmp/tessaron-err-XXXXXX";
  // mkstemp writes the name it created into out_name; the descriptor is closed at once because the
  // child reopens the file by path with O_TRUNC.
  const int out_fd = mkstemp(out_name);
  if (out_fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  ::close(out_fd);
  const int err_fd = mkstemp(err_name);
  // The first file already exists here and is removed before throwing.
  if (err_fd < 0) {
    ::unlink(out_name);
    throw std::system_error(errno, std::generic_category(), "mkstemp");
  }
  ::close(err_fd);
  // Declared before child, so it is destroyed after it: the child's group is killed and reaped
  // before the files go.
  struct Cleanup {
    const char* a;
    const char* b;
    ~Cleanup() {
      ::unlink(a);
      ::unlink(b);
    }
  } cleanup{out_name, err_name};

  Child child(words, {.stdout_path = out_name, .stderr_path = err_name, .own_group = true});
  Captured result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> code;
  // The deadline is checked only after a poll that found the child still running, so a command
  // that ends just in time is not counted as timed out.
  while (!(code = child.poll())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      // Half a second for the group to end on SIGTERM before SIGKILL; code then holds terminate's
      // result.
      code = child.terminate(std::chrono::milliseconds(500));
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  result.code = *code;
  // The files are read after the child has been reaped, so they hold everything it wrote.
  result.out = slurp(out_name);
  result.err = slurp(err_name);
  return result;
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, writes an escaped quote, and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tessaron::process
