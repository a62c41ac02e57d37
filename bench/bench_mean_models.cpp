// Cost of mean-model selection: the full candidate set (ten polynomials and
// Kriging) on synthetic data of one to three inputs, with and without
// scatter, one Kriging likelihood evaluation with its gradient, and the
// Kriging kernel search alone. Each selection case reports the O(n^3)
// likelihood evaluations per Kriging fit (`evals_per_fit`, over the fit on
// all rows and the ten folds) beside its time. The last case is the first
// analysis of a 10 000-row study from start to end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "tessaron/base/console.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/study/core.hpp"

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

// One input (Length on 0.5-10) with Gumbel scatter of scale 0.8 around a
// gently curved signal: the likelihood must explain the scatter as noise.
void noisy_one_input(Eigen::Index n, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  tessaron::Rng rng(7);
  X.resize(n, 1);
  y.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double length = 0.5 + 9.5 * tessaron::uniform01(rng);
    const double u = std::max(tessaron::uniform01(rng), 1e-12);
    X(i, 0) = length;
    y(i) = 1.0 + 2.0 * length + 0.3 * std::sin(length) + 0.8 * -std::log(-std::log(u));
  }
}

// Length on 0.5-10, Angle on 0-60 degrees, Signal = 2 Length + 3 cos(Angle)
// plus normal scatter whose spread grows with Length.
void two_inputs(Eigen::Index n, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  tessaron::Rng rng(9);
  X.resize(n, 2);
  y.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double length = 0.5 + 9.5 * tessaron::uniform01(rng);
    const double angle = 60.0 * tessaron::uniform01(rng);
    const double u1 = std::max(tessaron::uniform01(rng), 1e-300), u2 = tessaron::uniform01(rng);
    const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    X.row(i) << length, angle;
    y(i) = 2.0 * length + 3.0 * std::cos(angle * M_PI / 180.0) + (0.1 + 0.05 * length) * normal;
  }
}

enum Fixture { kThreeInputs = 0, kNoisyOneInput = 1, kTwoInputs = 2 };

// The first analysis's mean-model step: every candidate scored and fitted.
void BM_FitAllMeanModels(benchmark::State& state) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  switch (state.range(1)) {
    case kNoisyOneInput: noisy_one_input(state.range(0), X, y); break;
    case kTwoInputs: two_inputs(state.range(0), X, y); break;
    default: synthetic(state.range(0), X, y);
  }
  tessaron::console::ConsoleCapture quiet;
  int evaluations = 0;
  for (auto _ : state) {
    auto result = tessaron::pod::fit_all_robust_mean_models(X, y);
    evaluations = result.kriging_evaluations;
    benchmark::DoNotOptimize(result);
  }
  state.counters["evals_per_fit"] = evaluations / 11.0;
}
BENCHMARK(BM_FitAllMeanModels)
    ->ArgNames({"rows", "fixture"})
    ->Args({200, kThreeInputs})
    ->Args({300, kNoisyOneInput})
    ->Args({500, kThreeInputs})
    ->Args({1000, kThreeInputs})
    ->Args({1000, kNoisyOneInput})
    ->Args({1000, kTwoInputs})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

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
  // The search on all rows of a selection (a scan of the length scales).
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  synthetic(state.range(0), X, y);
  int evaluations = 0;
  for (auto _ : state) {
    const auto r = tessaron::pod::search_kriging_kernels({{X, y}});
    evaluations = r.front().n_evaluations;
  }
  state.counters["evaluations"] = evaluations;
}
BENCHMARK(BM_KrigingSearchAllRows)->Arg(500)->Unit(benchmark::kSecond)->Iterations(1);

// The first analysis of a 10 000-row study from start to end, as the command
// line runs it with --nboot 0: two inputs (Length the PoI, Angle the
// nuisance; no Kriging above 1000 rows), every polynomial scored, the noise
// model with its bandwidth search, distribution, Sobol indices and curve.
void BM_TenThousandRowStudyFirstAnalysis(benchmark::State& state) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  two_inputs(10000, X, y);
  const std::vector<double> L(X.col(0).data(), X.col(0).data() + X.rows());
  const std::vector<double> A(X.col(1).data(), X.col(1).data() + X.rows());
  const std::vector<double> S(y.data(), y.data() + y.size());
  const auto df = tessaron::DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Signal", S}});
  tessaron::console::ConsoleCapture quiet;
  for (auto _ : state) {
    tessaron::SimulationStudy study;
    study.add_data(df, {.outcome_col = "Signal"});
    benchmark::DoNotOptimize(study.pod("Length", 12.0, {.nuisance_cols = {"Angle"}, .n_boot = 0}));
  }
}
BENCHMARK(BM_TenThousandRowStudyFirstAnalysis)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
