// The study.pod calls that bench/python_bench.py repeats from Python, so
// that the cost of the Python layer can be read off as the difference: a
// threshold move answered from the spectrum, a slice move (one integration)
// and a bootstrap of 200 iterations on one worker (its progress lines go to
// stderr, as from Python without a progress callable), on 500 rows and three
// inputs (Length as PoI, Angle as nuisance, Roughness sliced).
//
// Times are process CPU time (all threads) beside wall time: the machine
// may be busy with other work, and CPU time is what the two sides share.
//
// The rows come from the CSV named by TESSARON_POD_FIXTURE (the Python
// script writes it and passes it on), or are generated here.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "study_fixture.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;

DataTable fixture() {
  if (const char* path = std::getenv("TESSARON_POD_FIXTURE"); path != nullptr && *path != '\0') return read_csv(path);
  return bench::study_data(500);
}

SimulationStudy& fitted_study() {
  static SimulationStudy study = [] {
    console::ConsoleCapture quiet;
    SimulationStudy s;
    s.add_data(fixture(), {.outcome_col = "Signal"});
    (void)s.pod("Length", 8.0, {.nuisance_cols = {"Angle"}, .n_boot = 0});
    (void)s.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}});
    return s;
  }();
  return study;
}

void BM_PodThresholdMove(benchmark::State& state) {
  auto& s = fitted_study();
  console::ConsoleCapture quiet;
  // Static: repetitions go on with new thresholds and slices, as the
  // Python loop does, instead of finding the earlier ones in the caches.
  static double t = 5.0;
  for (auto _ : state) {
    t = t > 12.0 ? 5.0 : t + 0.01;
    benchmark::DoNotOptimize(s.pod("Length", t, {.nuisance_cols = {"Angle"}, .n_boot = 0}));
    quiet.clear();
  }
}
BENCHMARK(BM_PodThresholdMove)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PodSliceMove(benchmark::State& state) {
  auto& s = fitted_study();
  console::ConsoleCapture quiet;
  static double slice = 0.0;
  for (auto _ : state) {
    slice += 1e-4;
    benchmark::DoNotOptimize(s.pod("Length", 8.0,
                                   {.nuisance_cols = {"Angle"},
                                    .slice_values = OrderedMap<std::string, Cell>{{"Roughness", slice}},
                                    .n_boot = 0}));
    quiet.clear();
  }
}
BENCHMARK(BM_PodSliceMove)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PodBootstrap200(benchmark::State& state) {
  auto& s = fitted_study();
  console::ConsoleCapture quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.pod("Length", 8.0,
                                   {.nuisance_cols = {"Angle"}, .n_boot = 200, .n_jobs = 1}));
    quiet.clear();
  }
}
BENCHMARK(BM_PodBootstrap200)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
