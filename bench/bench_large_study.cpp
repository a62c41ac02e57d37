// Large studies: the first analysis (every candidate, noise model with its
// bandwidth search, distribution, Sobol indices, curve) and 100 bootstrap
// iterations on two workers, on 2 000 to 50 000 rows of a cheap two-input
// simulator (Length the PoI, Angle the nuisance), plus the small studies of
// 200 to 1 200 rows that must not get slower.
//
// Mid-sized designed studies: 500 and 1 200 rows of a Latin hypercube over
// Length 0.5-5 and Angle -30-30 whose chosen bandwidth is small against the
// Angle's range (about 1.2 on 1 200 rows), so the noise kernel's draw side
// has no useful low-rank form; 200 bootstrap iterations on two workers at
// the median outcome, as a run of the command line would do.
//
// Each case runs in a forked child process so that its peak resident memory
// (VmHWM, reset through /proc/self/clear_refs before each measured phase) is
// its own; the parent never starts TBB, so the child starts it afresh. Wall
// times are reported as manual time, peak memory as the counter `peak_MB`,
// and the processor time of all threads as `cpu_s` (or per iteration), which
// stays meaningful when other work shares the machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "tessaron/base/console.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;

constexpr double kThreshold = 6.0;
constexpr int kBootIterations = 100;
constexpr int kDesignBootIterations = 200;

DataTable simulator_runs(std::size_t n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> length(1.0, 10.0), angle(0.0, 45.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> L(n), A(n), S(n);
  for (std::size_t i = 0; i < n; ++i) {
    L[i] = length(rng);
    A[i] = angle(rng);
    S[i] = 1.0 + 0.8 * L[i] + 0.02 * L[i] * L[i] - 0.03 * A[i] + (0.1 + 0.04 * L[i] + 0.004 * A[i]) * noise(rng);
  }
  return DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Signal", S}});
}

// Signal = 20 log10(1 + 2 Length) - 0.005 Angle^2 + (0.4 + 0.3 Length) e,
// e standard normal, on a seeded Latin hypercube.
DataTable designed_runs(std::size_t n) {
  sampling::LatinHypercube lhs(2, 1);
  const Eigen::MatrixXd u = lhs.random(n);
  std::mt19937_64 rng(13);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> L(n), A(n), S(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    L[i] = 0.5 + 4.5 * u(r, 0);
    A[i] = -30.0 + 60.0 * u(r, 1);
    S[i] = 20.0 * std::log10(1.0 + 2.0 * L[i]) - 0.005 * A[i] * A[i] + (0.4 + 0.3 * L[i]) * noise(rng);
  }
  return DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Signal", S}});
}

enum class Runs { simulator, designed };

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1.0;
}

// Processor time of all the process's threads, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Measurement {
  double analysis_s = 0.0, analysis_mb = 0.0, analysis_cpu_s = 0.0;
  double boot_s = 0.0, boot_mb = 0.0, boot_cpu_s = 0.0;
  double bandwidth = 0.0;
};

// Runs in the child: the first analysis, then (when asked) `boot`
// bootstrap iterations.
Measurement measure(Runs kind, std::size_t rows, int boot) {
  Measurement m;
  console::ConsoleCapture quiet;
  const DataTable df = kind == Runs::designed ? designed_runs(rows) : simulator_runs(rows);
  const double threshold = kind == Runs::designed ? stats::median(df.numbers("Signal")) : kThreshold;
  SimulationStudy study;
  study.add_data(df, {.outcome_col = "Signal"});
  reset_peak_memory();
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  const PodResults first = study.pod("Length", threshold, {.nuisance_cols = {"Angle"}, .n_boot = 0});
  m.analysis_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.analysis_cpu_s = cpu_seconds() - c0;
  m.analysis_mb = peak_memory_mb();
  m.bandwidth = first.bandwidth;
  if (boot > 0) {
    quiet.clear();
    reset_peak_memory();
    c0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(study.pod("Length", threshold,
                                       {.nuisance_cols = {"Angle"},
                                        .n_boot = boot,
                                        .n_jobs = 2,
                                        .progress = [](std::size_t, std::size_t) {}}));
    m.boot_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.boot_cpu_s = cpu_seconds() - c0;
    m.boot_mb = peak_memory_mb();
  }
  return m;
}

Measurement measure_in_child(Runs kind, std::size_t rows, int boot) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measurement m;
    try {
      m = measure(kind, rows, boot);
    } catch (...) {
      _exit(1);
    }
    (void)!write(fds[1], &m, sizeof m);
    _exit(0);
  }
  close(fds[1]);
  Measurement m;
  const auto got = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("measurement child failed");
  }
  return m;
}

// First analysis: wall time and peak memory.
void BM_FirstAnalysis(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Measurement m;
  for (auto _ : state) {
    m = measure_in_child(Runs::simulator, rows, 0);
    state.SetIterationTime(m.analysis_s);
  }
  state.counters["peak_MB"] = m.analysis_mb;
  state.counters["cpu_s"] = m.analysis_cpu_s;
  state.counters["bandwidth"] = m.bandwidth;
}
BENCHMARK(BM_FirstAnalysis)
    ->ArgName("rows")
    ->Arg(200)
    ->Arg(500)
    ->Arg(1200)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 100 bootstrap iterations on two workers after the first analysis: wall
// time, time per iteration and peak memory of that phase.
void BM_Bootstrap100(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Measurement m;
  for (auto _ : state) {
    m = measure_in_child(Runs::simulator, rows, kBootIterations);
    state.SetIterationTime(m.boot_s);
  }
  state.counters["peak_MB"] = m.boot_mb;
  state.counters["ms_per_iteration"] = 1e3 * m.boot_s / kBootIterations;
  state.counters["cpu_ms_per_iteration"] = 1e3 * m.boot_cpu_s / kBootIterations;
}
BENCHMARK(BM_Bootstrap100)
    ->ArgName("rows")
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 200 bootstrap iterations on two workers on the designed studies (first
// analysis excluded): wall time, time per iteration and peak memory.
void BM_DesignedBootstrap200(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  Measurement m;
  for (auto _ : state) {
    m = measure_in_child(Runs::designed, rows, kDesignBootIterations);
    state.SetIterationTime(m.boot_s);
  }
  state.counters["peak_MB"] = m.boot_mb;
  state.counters["bandwidth"] = m.bandwidth;
  state.counters["ms_per_iteration"] = 1e3 * m.boot_s / kDesignBootIterations;
  state.counters["cpu_ms_per_iteration"] = 1e3 * m.boot_cpu_s / kDesignBootIterations;
}
BENCHMARK(BM_DesignedBootstrap200)
    ->ArgName("rows")
    ->Arg(500)
    ->Arg(1200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
