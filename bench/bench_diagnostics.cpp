// Speed of the sufficiency diagnostics, the targeted refinement and the
// Latin hypercube designs on study-sized data (1000 runs of 5 inputs).
//
// sample_sufficiency: 10 cubic fits of 56 terms on 900 rows + 100 quadratic
// refits of 21 terms on 1000 rows. generate_targeted_samples: the same
// diagnostics, a gap fill of 25 points and a committee of 10 surrogates over
// 1000 candidates, both filtered against 1000 failed runs.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tessaron/base/console.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/design/adaptive.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/design/sampling.hpp"

namespace {

using namespace tessaron;

const std::vector<std::string> kInputs{"x1", "x2", "x3", "x4", "x5"};

// 1000 runs over [0, 1]^5; with `gap`, x1 avoids (0.3, 0.7) and the outcome
// is mostly noise, so coverage and fit both fail.
DataTable runs(bool gap) {
  Rng rng(7);
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (const auto& name : kInputs) cols.emplace_back(name, std::vector<double>());
  std::vector<double> y;
  while (y.size() < 1000) {
    std::vector<double> x(5);
    for (auto& v : x) v = uniform01(rng);
    if (gap && x[0] > 0.3 && x[0] < 0.7) continue;
    for (std::size_t j = 0; j < 5; ++j) cols[j].second.push_back(x[j]);
    const double noise = uniform01(rng) - 0.5;
    y.push_back(gap ? 1.0 + 0.1 * x[1] + 2.0 * noise
                    : 3.0 + x[0] + 2.0 * x[1] * x[2] - x[3] * x[3] + 0.5 * x[4] + 0.1 * noise);
  }
  cols.emplace_back("y", y);
  return DataTable::from_numeric_columns(cols);
}

DataTable graveyard(std::size_t n) {
  Rng rng(11);
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (const auto& name : kInputs) {
    std::vector<double> v(n);
    for (auto& x : v) x = uniform01(rng);
    cols.emplace_back(name, v);
  }
  return DataTable::from_numeric_columns(cols);
}

void BM_SampleSufficiency(benchmark::State& state) {
  const DataTable df = runs(false);
  const bool skip = state.range(0) != 0;
  for (auto _ : state) {
    auto report = diagnostics::sample_sufficiency(df, kInputs, "y", {.skip_validation = skip});
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_SampleSufficiency)->Arg(0)->Arg(1)->ArgName("skip_validation")->Unit(benchmark::kMillisecond);

void BM_GenerateTargetedSamples(benchmark::State& state) {
  const DataTable df = runs(true);
  const DataTable failed = graveyard(static_cast<std::size_t>(state.range(0)));
  console::ConsoleCapture quiet;
  for (auto _ : state) {
    auto samples = adaptive::generate_targeted_samples(df, kInputs, "y", {.n_new_per_fix = 25, .failed_data = failed});
    benchmark::DoNotOptimize(samples);
    quiet.clear();
  }
}
BENCHMARK(BM_GenerateTargetedSamples)->Arg(0)->Arg(1000)->ArgName("graveyard")->Unit(benchmark::kMillisecond);

void BM_GenerateLhs(benchmark::State& state) {
  sampling::VariableRanges ranges;
  for (const auto& name : kInputs) ranges.insert_or_assign(name, {0.0, 1.0});
  for (auto _ : state) {
    auto design = sampling::generate_lhs(state.range(0), ranges, 42);
    benchmark::DoNotOptimize(design);
  }
}
BENCHMARK(BM_GenerateLhs)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
