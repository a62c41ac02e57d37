// The one-node Slurm of the tests (slurm_cluster.hpp) as a program, for
// test suites that are not C++ (the Python tests):
//
//   slurm_test_cluster
//
// starts the cluster and prints one line, "SLURM_CONF=<path>" when the node
// takes jobs (point sbatch, squeue and scancel at it with that variable), or
// "FAILED: <why>" followed by the daemons' log tails, and exits 1. A
// running cluster is stopped (jobs cancelled, daemons ended, folder
// removed) when standard input reaches its end, that is when the test that
// started the program closes its pipe or dies, and on SIGTERM or SIGINT.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "tests/support/slurm_cluster.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int /*signal*/) { stop_requested = 1; }
}  // namespace

int main() {
  // A test runner that dies closes the pipe; SIGPIPE on the status line
  // must not end the program before the daemons are stopped.
  std::signal(SIGPIPE, SIG_IGN);
  // Without SA_RESTART, so that the signal ends the wait on standard input.
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  tessaron::testing::SingleNodeSlurm cluster;
  const std::string error = cluster.start();
  if (!error.empty()) {
    std::cout << "FAILED: " << error << std::endl;
    return 1;
  }
  std::cout << "SLURM_CONF=" << cluster.config() << std::endl;
  char buffer[256];
  while (stop_requested == 0) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  cluster.stop();
  return 0;
}
