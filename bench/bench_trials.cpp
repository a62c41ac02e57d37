// Inspection-trial analyses on 1 000 rows: the censored signal-response fit
// with its PoD curve and Wald bound, and hit/miss for each link with the
// likelihood-ratio bound (a90/95 and the lower PoD bound over 100 sizes) or
// the Wald bound alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "tessaron/trials/trials.hpp"

namespace {

using namespace tessaron;
using Eigen::VectorXd;

constexpr int kRows = 1000;

void BM_SignalResponseCensored(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> a(0.5, 10.0);
  std::normal_distribution<double> e(0.0, 1.0);
  VectorXd size(kRows), signal(kRows);
  for (int i = 0; i < kRows; ++i) {
    size(i) = a(rng);
    signal(i) = std::exp(1.0 + 1.2 * std::log(size(i)) + 0.4 * e(rng));
  }
  const trials::SignalResponseAnalysisOptions o{.fit = {.xlog = true, .ylog = true, .left = 4.0, .right = 40.0}};
  for (auto _ : state) {
    auto r = trials::analyse_signal_response(size, signal, 8.0, o);
    benchmark::DoNotOptimize(r.points.a90_95);
  }
}
BENCHMARK(BM_SignalResponseCensored)->Unit(benchmark::kMillisecond);

// Outcomes simulated from the link itself, so every fit is well specified.
void hit_miss(benchmark::State& state, trials::Bound bound) {
  const auto link = static_cast<trials::Link>(state.range(0));
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> a(0.02, 0.5), u(0.0, 1.0);
  VectorXd size(kRows), hit(kRows);
  for (int i = 0; i < kRows; ++i) {
    size(i) = a(rng);
    hit(i) = u(rng) < trials::link_cdf(link, 4.0 + 2.0 * std::log(size(i))) ? 1.0 : 0.0;
  }
  const trials::HitMissAnalysisOptions o{.fit = {.xlog = true, .link = link}, .bound = bound};
  for (auto _ : state) {
    auto r = trials::analyse_hit_miss(size, hit, o);
    benchmark::DoNotOptimize(r.a90_95);
  }
  state.SetLabel(std::string(trials::link_name(link)));
}

void BM_HitMissLikelihoodRatio(benchmark::State& state) { hit_miss(state, trials::Bound::lr); }
void BM_HitMissWald(benchmark::State& state) { hit_miss(state, trials::Bound::wald); }
BENCHMARK(BM_HitMissLikelihoodRatio)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitMissWald)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
