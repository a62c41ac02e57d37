// Cost of mean-model selection: the full candidate set (ten polynomials and
// Kriging) on synthetic three-input data, one Kriging likelihood evaluation
// with its gradient, and the Kriging kernel search alone.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tessaron/console.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/random.hpp"

namespace {

// A smooth signal of three inputs in their own units plus 5 % noise, as a
// simulation study would produce it.
void synthetic(Eigen::Index n, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  tessaron::Rng rng(123);
  X.resize(n, 3);
  y.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double length = 0.5 + 9.5 * tessaron::uniform01(rng);
    const double angle = -30.0 + 60.0 * tessaron::uniform01(rng);
    const double depth = 1.0 + 4.0 * tessaron::uniform01(rng);
    X.row(i) << length, angle, depth;
    const double signal = 2.0 * std::log1p(length) * std::cos(angle * M_PI / 180.0) - 0.3 * depth;
    y(i) = signal * (1.0 + 0.05 * (tessaron::uniform01(rng) - 0.5) * 2.0);
  }
}

void BM_FitAllMeanModels(benchmark::State& state) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  synthetic(state.range(0), X, y);
  tessaron::console::ConsoleCapture quiet;
  for (auto _ : state) {
    auto result = tessaron::pod::fit_all_robust_mean_models(X, y);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FitAllMeanModels)->Arg(200)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_FitAllMeanModels)->Arg(500)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_FitAllMeanModels)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();

void BM_PolynomialCandidatesOnly(benchmark::State& state) {
  // Above 1000 rows Kriging is skipped: this is the polynomial part alone.
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  synthetic(state.range(0), X, y);
  tessaron::console::ConsoleCapture quiet;
  for (auto _ : state) {
    auto result = tessaron::pod::fit_all_robust_mean_models(X, y);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PolynomialCandidatesOnly)->Arg(1001)->Unit(benchmark::kMillisecond);

void BM_KrigingLikelihoodWithGradient(benchmark::State& state) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  synthetic(state.range(0), X, y);
  std::array<double, 3> grad{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaron::pod::kriging_log_marginal_likelihood(X, y, {1.0, 3.0}, 0.01, &grad));
  }
}
BENCHMARK(BM_KrigingLikelihoodWithGradient)->Arg(500)->Arg(900)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_KrigingSearchAllRows(benchmark::State& state) {
  // One search with 15 restarts (the final fit of the selection).
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  synthetic(state.range(0), X, y);
  int evaluations = 0;
  for (auto _ : state) {
    const auto r = tessaron::pod::search_kriging_kernels({{X, y, 15}});
    evaluations = r.front().n_evaluations;
  }
  state.counters["evaluations"] = evaluations;
}
BENCHMARK(BM_KrigingSearchAllRows)->Arg(500)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
