// Scripting paths: the classical linear bootstrap (200 points, 100 grid
// points, 1000 iterations) serial and on all cores but one, and the fixed
// cost of one external-program batch (write CSV, start `cp`, read back).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "tessaron/base/console.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/runs/executors.hpp"

namespace {

using namespace tessaron;

void BM_LinearBootstrap(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 0.3);
  Eigen::VectorXd X(200), y(200);
  for (int i = 0; i < 200; ++i) {
    X(i) = 0.5 + i * 0.05;
    y(i) = 1.0 + 2.0 * X(i) + noise(rng);
  }
  // The 100 grid points span exactly the observed X range, 0.5 to 10.45.
  const Eigen::VectorXd grid = Eigen::VectorXd::LinSpaced(100, X.minCoeff(), X.maxCoeff());
  // Only Arg(1) and Arg(-1) are registered, so any value other than 1 means -1, all cores but one.
  const std::optional<int> jobs = state.range(0) == 1 ? std::optional<int>(1) : std::optional<int>(-1);
  for (auto _ : state) {
    auto b = ahat::bootstrap_linear_pod_ci(X, y, grid, 12.0, {.n_boot = 1000, .n_jobs = jobs});
    // Touching the lower bound's data keeps the whole bootstrap from being optimised away.
    benchmark::DoNotOptimize(b.lower.data());
  }
}
BENCHMARK(BM_LinearBootstrap)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process id in the directory name keeps concurrent benchmark runs from sharing files. The 50
// rows carry Length and Signal both equal to 0 to 49.
void BM_CLIExecutorBatch(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessaron_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> a(50), s(50);
  for (int i = 0; i < 50; ++i) a[i] = s[i] = i;
  const DataTable batch = DataTable::from_numeric_columns({{"Length", a}, {"Signal", s}});
  executors::CLIExecutor ex("cp {input} {output}", (dir / "in.csv").string(), (dir / "out.csv").string());
  console::ConsoleCapture quiet;
  for (auto _ : state) benchmark::DoNotOptimize(ex.run(batch).n_rows());
  // Runs after the loop, so deleting the batch files is not part of the timing.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CLIExecutorBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
