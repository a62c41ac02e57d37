// Project files: saving and opening a fitted study of 500 and 50 000 rows
// (three inputs; Length the PoI, Angle a nuisance; every candidate model
// fitted, Kriging included, and a bootstrap of 100 iterations), with the
// file's size as the counter `file_MB`. Goals: opening within 200 ms for
// 500 rows and within 2 s for 50 000. The fitted study is built once per
// size and is not what these cases measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "study_fixture.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/project/project.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;
namespace fs = std::filesystem;

const SimulationStudy& fitted_study(std::size_t rows) {
  static std::map<std::size_t, SimulationStudy> studies;
  auto it = studies.find(rows);
  if (it != studies.end()) return it->second;
  console::ConsoleCapture quiet;
  SimulationStudy s;
  s.add_data(bench::study_data(rows), {.outcome_col = "Signal"});
  s.diagnose();
  (void)s.pod("Length", 8.0, {.nuisance_cols = {"Angle"}, .n_boot = 100, .n_jobs = 2, .seed = 1, .verbose = false});
  return studies.emplace(rows, std::move(s)).first->second;
}

fs::path bench_file(std::size_t rows) {
  return fs::temp_directory_path() /
         ("tessaron-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows) + ".tessaron");
}

void BM_SaveProject(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const SimulationStudy& s = fitted_study(rows);
  const fs::path file = bench_file(rows);
  for (auto _ : state) project::save(s, file, {.source_table = s.data});
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  fs::remove(file);
}
BENCHMARK(BM_SaveProject)->Arg(500)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenProject(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const SimulationStudy& s = fitted_study(rows);
  const fs::path file = bench_file(rows);
  project::save(s, file, {.source_table = s.data});
  for (auto _ : state) {
    SimulationStudy opened;
    benchmark::DoNotOptimize(project::open(file, opened));
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  fs::remove(file);
}
BENCHMARK(BM_OpenProject)->Arg(500)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
