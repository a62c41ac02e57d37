// Time to draw each result figure and encode it as PNG at 100 dpi, the way
// the application serves them after every fit or slider move. Targets: 50 ms
// for a 2-D figure, 150 ms for the 30 x 30 signal surface.
#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cmath>
#include <random>

#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/study/plotting.hpp"

namespace {

using tessaron::pod::ModelKey;
namespace plt = tessaron::plotting;

// The same resolution is used for every figure's PNG encoding.
constexpr double kDpi = 100.0;

// Standard normal CDF from erfc: Phi(z) = 0.5 erfc(-z / sqrt 2), so z = 0 gives 0.5.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// One-input data with 200 noisy points on 0-10 and a 100-point grid. Mean is 20 log10(1 + x), sd
// is 1, and POD is Phi(mean - 15), with bounds from shifting 15 by +/-1. POD reaches 0.5 where the
// mean is 15, at x = 10^0.75 - 1, about 4.62.
struct OnePoi {
  Eigen::VectorXd X, y, grid, mean, sd, pod, lower, upper;
  OnePoi() : X(200), y(200), grid(100), mean(100), sd(100), pod(100), lower(100), upper(100) {
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < 200; ++i) {
      // Points are evenly spaced, so i = 199 lands exactly on 10.
      X(i) = 10.0 * i / 199.0;
      y(i) = 20 * std::log10(1 + X(i)) + noise(rng);
    }
    for (int i = 0; i < 100; ++i) {
      grid(i) = 10.0 * i / 99.0;
      mean(i) = 20 * std::log10(1 + grid(i));
      sd(i) = 1.0;
      pod(i) = normal_cdf(mean(i) - 15.0);
      lower(i) = normal_cdf(mean(i) - 16.0);
      upper(i) = normal_cdf(mean(i) - 14.0);
    }
  }
};

// A 30 x 30 grid of Length 0-10 by Angle 0-60, flattened into 900 values at index i * 30 + j, with
// Length as the outer index. Angle lowers the mean by 0.05 per unit, so 3 at 60.
struct TwoPoi {
  std::vector<Eigen::VectorXd> grids{Eigen::VectorXd::LinSpaced(30, 0.0, 10.0), Eigen::VectorXd::LinSpaced(30, 0.0, 60.0)};
  Eigen::VectorXd mean{900}, pod{900}, lower{900};
  TwoPoi() {
    for (int i = 0; i < 30; ++i) {
      for (int j = 0; j < 30; ++j) {
        const double m = 20 * std::log10(1 + grids[0](i)) - 0.05 * grids[1](j);
        mean(i * 30 + j) = m;
        pod(i * 30 + j) = normal_cdf(m - 15.0);
        lower(i * 30 + j) = normal_cdf(m - 16.0);
      }
    }
  }
};

// The names follow the order of the two grids.
const std::vector<std::string> kNames{"Length", "Angle"};

void BM_SignalModel(benchmark::State& state) {
  const OnePoi d;
  for (auto _ : state) {
    // `to_png` runs inside the loop, so each iteration times drawing and encoding together.
    auto ax = plt::plot_signal_model(d.X, d.y, d.grid, d.mean, 15.0, {.local_std = d.sd, .poi_name = "Length"});
    benchmark::DoNotOptimize(ax->figure().to_png(kDpi));
  }
}
BENCHMARK(BM_SignalModel)->Unit(benchmark::kMillisecond);

void BM_PodCurve(benchmark::State& state) {
  const OnePoi d;
  for (auto _ : state) {
    auto ax = plt::plot_pod_curve(d.grid, d.pod, {.ci_lower = d.lower, .ci_upper = d.upper, .poi_name = "Length"});
    benchmark::DoNotOptimize(ax->figure().to_png(kDpi));
  }
}
BENCHMARK(BM_PodCurve)->Unit(benchmark::kMillisecond);

void BM_PodSurface(benchmark::State& state) {
  const TwoPoi d;
  for (auto _ : state) {
    auto ax = plt::plot_pod_surface(d.grids, d.pod, kNames, {.ci_lower = d.lower});
    benchmark::DoNotOptimize(ax->figure().to_png(kDpi));
  }
}
BENCHMARK(BM_PodSurface)->Unit(benchmark::kMillisecond);

void BM_SignalSurface(benchmark::State& state) {
  const TwoPoi d;
  for (auto _ : state) {
    // Only the grids and mean surface carry data; the matrix and vector arguments are passed
    // empty.
    auto ax = plt::plot_signal_surface(d.grids, d.mean, Eigen::MatrixXd(), Eigen::VectorXd(), 15.0, kNames);
    benchmark::DoNotOptimize(ax->figure().to_png(kDpi));
  }
}
BENCHMARK(BM_SignalSurface)->Unit(benchmark::kMillisecond);

void BM_ModelSelection(benchmark::State& state) {
  tessaron::OrderedMap<ModelKey, double> scores;
  // Polynomial scores are 1e-3 (1 + (d - 4)^2), so degree 4 scores 1e-3 and degree 1 scores 1e-2;
  // Kriging gets 9e-4, the lowest value.
  for (int d = 1; d <= 10; ++d) scores.insert_or_assign(ModelKey::polynomial(d), 1e-3 * (1 + (d - 4) * (d - 4)));
  scores.insert_or_assign(ModelKey::kriging(), 9e-4);
  for (auto _ : state) {
    auto fig = tessaron::pod::plot_model_selection(scores, ModelKey::polynomial(2), ModelKey::kriging());
    benchmark::DoNotOptimize(fig->to_png(kDpi));
  }
}
BENCHMARK(BM_ModelSelection)->Unit(benchmark::kMillisecond);

}  // namespace
