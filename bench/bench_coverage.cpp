// Timings of the coverage check of the a90/95 point: R synthetic studies of
// 200 rows, each analysed with a 200-iteration bootstrap, simulated from a
// study of two inputs (Length the PoI, Angle an active nuisance):
// Signal = 2 Length + 3 cos(Angle) + e, e normal with standard deviation
// 0.5 + 0.1 Length, threshold 12. The studies run on two workers; the CPU
// column is the whole process's CPU time, the figure to compare when other
// work shares the machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "tessaron/base/console.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;

DataTable flaw_study(int n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<double> length(static_cast<std::size_t>(n)), angle(length.size()), signal(length.size());
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[i] = 0.5 + 9.5 * uniform01(rng);
    angle[i] = 60.0 * uniform01(rng);
    // Box-Muller from two uniforms: the benchmark's data need no exact stream.
    const double u1 = 1.0 - uniform01(rng), u2 = uniform01(rng);
    const double e = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    signal[i] = 2.0 * length[i] + 3.0 * std::cos(angle[i] * std::numbers::pi / 180.0) + (0.5 + 0.1 * length[i]) * e;
  }
  DataTable t;
  t.set_column("Length", length);
  t.set_column("Angle", angle);
  t.set_column("Signal", signal);
  return t;
}

void BM_CoverageCheck(benchmark::State& state) {
  const bool kriging = state.range(0) != 0;
  const auto n_studies = static_cast<int>(state.range(1));
  console::LineSink previous = console::set_sink([](std::string_view) {});
  SimulationStudy study;
  study.add_data(flaw_study(200, 7), {.outcome_col = "Signal"});
  const PodResults r = study.pod("Length", 12.0,
                                 {.nuisance_cols = {"Angle"}, .n_boot = 0, .model_override = kriging ? "kriging" : "polynomial"});
  console::set_sink(std::move(previous));
  pod::CoverageReport report;
  for (auto _ : state) {
    report = study.check_coverage({.n_studies = n_studies, .n_boot = 200, .n_jobs = 2});
  }
  state.counters["coverage"] = report.coverage;
  state.counters["true_a90"] = report.true_a90;
  state.counters["degree"] = r.mean_model.polynomial() ? r.mean_model.polynomial()->degree : 0;
}
BENCHMARK(BM_CoverageCheck)
    ->ArgNames({"kriging", "studies"})
    ->Args({0, 20})
    ->Args({0, 200})
    ->Args({1, 200})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
