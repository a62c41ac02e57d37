// A real one-node Slurm cluster for tests, started from scratch in a
// temporary folder: munged, slurmctld and slurmd run as children of the
// test process (in the foreground, with their logs in the folder), on two
// ports found free at start (so that clusters of test runs in other
// checkouts on the same machine do not clash), with no accounting database. The
// environment variable SLURM_CONF points sbatch, squeue and scancel at it.
//
// `start` answers why the cluster could not start (missing programs, not
// root, a daemon that died, a node that never became idle) together with
// the tails of the daemons' logs, so a test can fail with the reason
// instead of passing silently. `stop` cancels what is left and ends the
// daemons; the destructor does it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessaron/runs/process.hpp"

namespace tessaron::testing {

class SingleNodeSlurm {
 public:
  SingleNodeSlurm() = default;
  ~SingleNodeSlurm() { stop(); }
  SingleNodeSlurm(const SingleNodeSlurm&) = delete;
  SingleNodeSlurm& operator=(const SingleNodeSlurm&) = delete;

  /// Empty when the node is idle and takes jobs; otherwise why not.
  std::string start() {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return "the single-node Slurm needs root (slurmd runs tasks as their user)";
    for (const char* program : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scancel"}) {
      if (!on_path(program)) {
        return std::string(program) + " is not installed: scripts/setup installs slurm-wlm and munge";
      }
    }
    char pattern[] = "/tmp/tessaron-slurm-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "cannot create a temporary folder";
    dir_ = pattern;
    // munged insists that everyone may traverse the folder of its socket,
    // and that only its user may read the key.
    ::chmod(dir_.c_str(), 0755);
    for (const char* sub : {"state", "spool", "log", "run", "munge"}) fs::create_directories(dir_ / sub);
    ::chmod((dir_ / "run").c_str(), 0755);
    ::chmod((dir_ / "munge").c_str(), 0700);
    {
      std::random_device rd;
      std::ofstream key(dir_ / "munge" / "munge.key", std::ios::binary);
      for (int i = 0; i < 256; ++i) {
        const unsigned v = rd();
        key.write(reinterpret_cast<const char*>(&v), 4);
      }
    }
    ::chmod((dir_ / "munge" / "munge.key").c_str(), 0400);
    const std::string socket = (dir_ / "run" / "munge.sock").string();

    try {
      daemons_.emplace_back(
          "munged", process::Child({"munged", "--foreground", "--key-file=" + (dir_ / "munge" / "munge.key").string(),
                                    "--socket=" + socket, "--pid-file=" + (dir_ / "run" / "munged.pid").string(),
                                    "--log-file=" + (dir_ / "log" / "munged.log").string(),
                                    "--seed-file=" + (dir_ / "munge" / "seed").string()},
                                   log_options("munged")));
      if (!wait_for([&] { return fs::exists(socket); }, std::chrono::seconds(15))) {
        return failure("munged did not open its socket " + socket);
      }
      controller_port_ = free_port(0);
      node_port_ = free_port(controller_port_);
      if (controller_port_ == 0 || node_port_ == 0) return failure("no free port for slurmctld and slurmd");
      write_config(socket);
      ::setenv("SLURM_CONF", config().c_str(), 1);
      daemons_.emplace_back("slurmctld", process::Child({"slurmctld", "-D", "-f", config()}, log_options("slurmctld")));
      daemons_.emplace_back("slurmd", process::Child({"slurmd", "-D", "-f", config()}, log_options("slurmd")));
    } catch (const std::exception& e) {
      return failure(std::string("cannot start a daemon: ") + e.what());
    }
    std::string last_state;
    const bool idle = wait_for(
        [&] {
          for (auto& [name, child] : daemons_) {
            if (child.poll()) return true;  // reported below
          }
          const auto c = process::run_and_capture({"sinfo", "--noheader", "--format=%t"}, std::chrono::seconds(10));
          last_state = c.code == 0 ? c.out : c.err;
          while (!last_state.empty() && (last_state.back() == '\n' || last_state.back() == ' ')) last_state.pop_back();
          return c.code == 0 && last_state == "idle";
        },
        std::chrono::seconds(90));
    for (auto& [name, child] : daemons_) {
      if (auto code = child.poll()) return failure(name + " ended with exit code " + std::to_string(*code));
    }
    if (!idle) return failure("the node did not become idle within 90 s (sinfo said: " + last_state + ")");
    return {};
  }

  /// Cancels every job left, then ends the daemons (controller first).
  void stop() {
    if (daemons_.empty()) return;
    try {
      (void)process::run_and_capture({"scancel", "--user=root"}, std::chrono::seconds(10));
      wait_for(
          [] {
            const auto c = process::run_and_capture({"squeue", "--noheader"}, std::chrono::seconds(10));
            return c.code != 0 || c.out.empty();
          },
          std::chrono::seconds(20));
    } catch (...) {
    }
    for (const char* name : {"slurmctld", "slurmd", "munged"}) {
      for (auto& [n, child] : daemons_) {
        if (n == name) (void)child.terminate(std::chrono::seconds(10));
      }
    }
    daemons_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return dir_; }
  [[nodiscard]] std::string config() const { return (dir_ / "slurm.conf").string(); }

  /// Every job the controller still lists, one line each ("" when none).
  static std::string queue() {
    return process::run_and_capture({"squeue", "--noheader", "--format=%i %T"}, std::chrono::seconds(30)).out;
  }

 private:
  static bool on_path(const std::string& program) {
    for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
      if (::access((std::string(d) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  template <class Done>
  static bool wait_for(Done&& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  process::SpawnOptions log_options(const std::string& name) const {
    return {.stdout_path = dir_ / "log" / (name + ".out"), .stderr_path = dir_ / "log" / (name + ".err")};
  }

  // A port nobody listens on, between Slurm's usual 6817 and the kernel's
  // ephemeral range (so no outgoing connection takes it meanwhile).
  static int free_port(int other) {
    std::random_device rd;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = 20000 + static_cast<int>(rd() % 12000);
      if (port == other) continue;
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return 0;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return port;
    }
    return 0;
  }

  static std::string host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string h = name;
    return h.substr(0, h.find('.'));
  }

  void write_config(const std::string& socket) const {
    const std::string d = dir_.string();
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::ofstream conf(config());
    conf << "ClusterName=tessarontest\n"
         << "SlurmctldHost=" << host() << "\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nAuthInfo=socket=" << socket << "\nCredType=cred/munge\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
         << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
         << "MpiDefault=none\nReturnToService=2\n"
         << "SlurmctldPort=" << controller_port_ << "\nSlurmdPort=" << node_port_
         << "\n"
         // Quick turns for tests: the scheduler looks at new jobs at once.
         << "SchedulerParameters=sched_interval=1\nMessageTimeout=20\n"
         << "StateSaveLocation=" << d << "/state\nSlurmdSpoolDir=" << d << "/spool\n"
         << "SlurmctldPidFile=" << d << "/run/slurmctld.pid\nSlurmdPidFile=" << d << "/run/slurmd.pid\n"
         << "SlurmctldLogFile=" << d << "/log/slurmctld.log\nSlurmdLogFile=" << d << "/log/slurmd.log\n"
         << "NodeName=" << host() << " CPUs=" << cpus << " State=UNKNOWN\n"
         << "PartitionName=test Nodes=" << host() << " Default=YES State=UP MaxTime=INFINITE\n";
  }

  std::string failure(const std::string& reason) const {
    std::string text = "single-node Slurm did not start: " + reason;
    for (const char* log : {"munged.err", "munged.log", "slurmctld.err", "slurmctld.log", "slurmd.err", "slurmd.log"}) {
      std::ifstream in(dir_ / "log" / log);
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.empty()) continue;
      text += "\n--- " + std::string(log) + " (last lines) ---";
      for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) text += "\n" + lines[i];
    }
    return text;
  }

  std::filesystem::path dir_;
  int controller_port_ = 0;
  int node_port_ = 0;
  std::vector<std::pair<std::string, process::Child>> daemons_;
};

}  // namespace tessaron::testing
