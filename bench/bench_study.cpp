// The study's interactive paths on 500 rows and three inputs (Length as PoI,
// Angle as nuisance, Roughness sliced): a threshold move answered from the
// spectrum, a slice move with models and noise cached, the spectrum itself,
// and the whole command-line analysis with 1000 bootstrap iterations.
#include <benchmark/benchmark.h>


#include "study_fixture.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;

using bench::study_data;

// One fitted study per process: the first fit (every candidate, Kriging
// included) is the expensive part and is not what these cases measure.
SimulationStudy& fitted_study() {
  static SimulationStudy study = [] {
    console::ConsoleCapture quiet;
    SimulationStudy s;
    s.add_data(study_data(500), {.outcome_col = "Signal"});
    (void)s.pod("Length", 8.0, {.nuisance_cols = {"Angle"}, .n_boot = 0});
    return s;
  }();
  return study;
}

const PodOptions kExplore{.nuisance_cols = {"Angle"}, .n_boot = 0};

void BM_ThresholdMoveFromSpectrum(benchmark::State& state) {
  auto& s = fitted_study();
  console::ConsoleCapture quiet;
  (void)s.compute_pod_spectrum("Length", {.nuisance_cols = {"Angle"}});
  double t = 5.0;
  for (auto _ : state) {
    t = t > 12.0 ? 5.0 : t + 0.01;  // a new threshold each time
    benchmark::DoNotOptimize(s.pod("Length", t, kExplore));
    quiet.clear();
  }
}
BENCHMARK(BM_ThresholdMoveFromSpectrum)->Unit(benchmark::kMillisecond);

void BM_SliceMove(benchmark::State& state) {
  auto& s = fitted_study();
  console::ConsoleCapture quiet;
  double slice = 0.0;
  for (auto _ : state) {
    slice += 1e-4;  // a new slice value each time: a layer-3 miss
    PodOptions o = kExplore;
    o.slice_values = OrderedMap<std::string, Cell>{{"Roughness", slice}};
    benchmark::DoNotOptimize(s.pod("Length", 8.0, o));
    quiet.clear();
  }
}
BENCHMARK(BM_SliceMove)->Unit(benchmark::kMillisecond);

// The spectrum after the first fit: the median-threshold pre-run finds its
// curve in layer 3, then 100 thresholds are integrated at once. One PoI with
// Angle integrated over; two PoIs (Length, Angle) with Roughness integrated over.
void BM_Spectrum(benchmark::State& state) {
  const bool two = state.range(0) == 2;
  const std::vector<std::string> pois = two ? std::vector<std::string>{"Length", "Angle"}
                                            : std::vector<std::string>{"Length"};
  const SpectrumOptions options{.nuisance_cols = {two ? "Roughness" : "Angle"}};
  console::ConsoleCapture quiet;
  SimulationStudy primed = fitted_study();
  (void)primed.compute_pod_spectrum(pois, options);
  for (auto _ : state) {
    state.PauseTiming();
    SimulationStudy s = primed;
    s.threshold_spectrum_cache.clear();
    quiet.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.compute_pod_spectrum(pois, options));
  }
}
BENCHMARK(BM_Spectrum)->ArgName("pois")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// What `tessaron pod data.csv --outcome Signal --poi Length --nuisance Angle
// --nboot 1000` does, in process: every candidate fitted and scored, the
// noise model, the curve and 1000 bootstrap iterations on two workers.
void BM_FullAnalysisWithBootstrap(benchmark::State& state) {
  const DataTable df = study_data(500);
  for (auto _ : state) {
    console::ConsoleCapture quiet;
    SimulationStudy s;
    s.add_data(df, {.outcome_col = "Signal"});
    benchmark::DoNotOptimize(s.pod("Length", 8.0,
                                   {.nuisance_cols = {"Angle"}, .n_boot = 1000, .n_jobs = 2,
                                    .progress = [](std::size_t, std::size_t) {}}));
  }
}
BENCHMARK(BM_FullAnalysisWithBootstrap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
