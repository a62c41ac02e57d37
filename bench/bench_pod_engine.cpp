// PoD engine timings on synthetic data: n rows, three inputs (Length as PoI,
// Angle as the active nuisance, Depth as a slice; for two PoIs Length and
// Angle span the grid and Depth is the nuisance). Each case reports the
// process's peak resident memory so far in MB. The engine cases run on
// several threads: their CPU column is the whole process's CPU time, which
// is the figure to compare when other work shares the machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <random>

#include "tessaron/base/random.hpp"
#include "tessaron/design/sampling.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/noise.hpp"

namespace {

using namespace tessaron;

struct Setup {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  pod::MeanModel poly, kriging;
  Eigen::VectorXd r_poly, r_kriging;
  double bandwidth = 0.0;
  pod::DistributionInfo dist;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    const int n = 500;
    Rng rng(1);
    s.X.resize(n, 3);
    s.y.resize(n);
    for (int i = 0; i < n; ++i) {
      const double l = 1 + 9 * uniform01(rng), a = 90 * uniform01(rng), d = 2 * uniform01(rng);
      s.X.row(i) << l, a, d;
      s.y(i) = 0.5 + 0.8 * l + 0.02 * l * l - 0.01 * a + 0.3 * d + (0.2 + 0.05 * l) * (uniform01(rng) - 0.5) * 3;
    }
    s.poly = pod::MeanModel(pod::fit_polynomial(s.X, s.y, 3));
    const double var = (s.y.array() - s.y.mean()).square().mean();
    s.kriging = pod::MeanModel(pod::fit_kriging_fixed(s.X, s.y, {.constant = 10.0, .length_scale = 15.0}, 0.01 * var));
    s.r_poly = s.y - s.poly.predict(s.X);
    s.r_kriging = s.y - s.kriging.predict(s.X);
    s.bandwidth = pod::optimise_bandwidth(s.X, s.r_poly);
    s.dist = pod::infer_best_distribution(s.r_poly, s.X, s.bandwidth);
    return s;
  }();
  return s;
}

const std::vector<std::string> kFeatures{"Length", "Angle", "Depth"};

void report_memory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::vector<double> thresholds(int k) {
  std::vector<double> t;
  for (int i = 0; i < k; ++i) t.push_back(2.0 + 8.0 * i / (k - 1));
  return t;
}

void BM_MultiDimPod_OnePoi(benchmark::State& state) {
  const Setup& s = setup();
  const bool kriging = state.range(1) != 0;
  const auto& model = kriging ? s.kriging : s.poly;
  const auto& r = kriging ? s.r_kriging : s.r_poly;
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(100, 1.0, 10.0);
  const integration::NuisanceRanges ranges{{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}};
  const integration::MultiDimPodOptions opts{.n_mc_samples = 3000, .feature_names = kFeatures, .poi_names = {"Length"}};
  const auto ts = thresholds(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (ts.size() == 1) {
      benchmark::DoNotOptimize(integration::compute_multi_dim_pod(grid, ranges, model, s.X, r, s.bandwidth, s.dist, ts[0], opts));
    } else {
      benchmark::DoNotOptimize(integration::compute_multi_dim_pod(grid, ranges, model, s.X, r, s.bandwidth, s.dist, ts, opts));
    }
  }
  report_memory(state);
}
BENCHMARK(BM_MultiDimPod_OnePoi)->ArgNames({"thresholds", "kriging"})->Args({1, 0})->Args({100, 0})->Args({1, 1})->Args({100, 1})->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MultiDimPod_TwoPoi(benchmark::State& state) {
  const Setup& s = setup();
  Eigen::MatrixXd grid(900, 2);
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 30; ++j) grid.row(i * 30 + j) << 1.0 + 9.0 * i / 29, 90.0 * j / 29;
  }
  const integration::NuisanceRanges ranges{{"Depth", {0.0, 2.0}}};
  const integration::MultiDimPodOptions opts{.n_mc_samples = 3000, .feature_names = kFeatures, .poi_names = {"Length", "Angle"}};
  const auto ts = thresholds(100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(integration::compute_multi_dim_pod(grid, ranges, s.poly, s.X, s.r_poly, s.bandwidth, s.dist, ts, opts));
  }
  report_memory(state);
}
BENCHMARK(BM_MultiDimPod_TwoPoi)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Bootstrap(benchmark::State& state) {
  const Setup& s = setup();
  const bool kriging = state.range(0) != 0;
  const Eigen::MatrixXd grid = Eigen::VectorXd::LinSpaced(100, 1.0, 10.0);
  const pod::BootstrapOptions opts{.n_boot = 1000,
                                   .nuisance_ranges = {{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}},
                                   .n_jobs = static_cast<int>(state.range(1)),
                                   .feature_names = kFeatures,
                                   .poi_names = {"Length"},
                                   .progress = [](std::size_t, std::size_t) {}};
  const pod::ModelParams params = kriging ? pod::ModelParams(s.kriging.kriging()->kernel) : pod::ModelParams(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pod::bootstrap_pod_ci(s.X, s.y, grid, 6.0, kriging ? "Kriging" : "Polynomial", params,
                                                   s.bandwidth, s.dist, opts));
  }
  report_memory(state);
}
BENCHMARK(BM_Bootstrap)->ArgNames({"kriging", "n_jobs"})->Args({0, 1})->Args({0, 2})->Args({1, 1})->Args({1, 2})->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The bootstrap's two draw sides on both kinds of kernel: 200 resample
// curves on two workers through the exact tiled products, through the
// verified low-rank factors (sought whatever they cost), and as the
// bootstrap chooses. Data: the 500-row fixture above with its chosen (wide)
// bandwidth, and a designed study (Latin hypercube over Length 0.5-5 and
// Angle -30-30, Signal = 20 log10(1 + 2 Length) - 0.005 Angle^2 +
// (0.4 + 0.3 Length) e) of 500 or 1 200 rows at a bandwidth of 1.1, small
// against the Angle's spread of 60. Reports milliseconds per curve, the
// set-up included.
struct Designed {
  Eigen::MatrixXd X;
  Eigen::VectorXd residuals;
  pod::PolynomialFit fit;
  pod::InputScaling scaling;
};

Designed designed(int n) {
  Designed d;
  sampling::LatinHypercube lhs(2, 1);
  const Eigen::MatrixXd u = lhs.random(static_cast<std::size_t>(n));
  std::mt19937_64 rng(13);
  std::normal_distribution<double> noise(0.0, 1.0);
  d.X.resize(n, 2);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    const double l = 0.5 + 4.5 * u(i, 0), a = -30.0 + 60.0 * u(i, 1);
    d.X.row(i) << l, a;
    y(i) = 20.0 * std::log10(1.0 + 2.0 * l) - 0.005 * a * a + (0.4 + 0.3 * l) * noise(rng);
  }
  d.scaling = pod::input_scaling(d.X);
  d.fit = pod::fit_polynomial(d.X, y, 3, &d.scaling);
  d.residuals = y - d.fit.predict(d.X);
  return d;
}

enum class DrawSide { exact, low_rank, chosen };

void BM_ResampleCurves(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));  // 0: fixture, wide bandwidth; else designed rows
  const auto side = static_cast<DrawSide>(state.range(1));
  constexpr std::size_t kCurves = 200;
  const Setup& s = setup();
  const Designed d = kind == 0 ? Designed{} : designed(kind);
  const bool fixture = kind == 0;
  const Eigen::MatrixXd& X = fixture ? s.X : d.X;
  const pod::InputScaling scaling = fixture ? pod::input_scaling(s.X) : d.scaling;
  const pod::PolynomialFit fit = fixture ? pod::fit_polynomial(s.X, s.y, 3, &scaling) : d.fit;
  const Eigen::VectorXd residuals = fixture ? Eigen::VectorXd(s.y - fit.predict(s.X)) : d.residuals;
  const double bandwidth = fixture ? s.bandwidth : 1.1;
  const Eigen::MatrixXd grid = fixture ? Eigen::VectorXd::LinSpaced(100, 1.0, 10.0) : Eigen::VectorXd::LinSpaced(100, 0.5, 5.0);
  const integration::NuisanceRanges ranges =
      fixture ? integration::NuisanceRanges{{"Angle", {0.0, 90.0}}, {"Depth", {1.0, 1.0}}}
              : integration::NuisanceRanges{{"Angle", {-30.0, 30.0}}};
  const integration::MultiDimPodOptions opts{.n_mc_samples = pod::kBootstrapDraws,
                                             .feature_names = fixture ? kFeatures : std::vector<std::string>{"Length", "Angle"},
                                             .poi_names = {"Length"}};
  // The resamples' rows and counts, drawn once; each curve takes the
  // residuals of the fit on all rows (a refit costs the same either way).
  const auto n = static_cast<std::size_t>(X.rows());
  std::vector<std::vector<Eigen::Index>> rows(kCurves);
  std::vector<Eigen::VectorXd> counts(kCurves), res(kCurves);
  Rng rng(3);
  for (std::size_t b = 0; b < kCurves; ++b) {
    std::vector<int> count(n, 0);
    for (std::size_t i = 0; i < n; ++i) ++count[uniform_index(rng, n)];
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] > 0) rows[b].push_back(static_cast<Eigen::Index>(i));
    }
    counts[b].resize(static_cast<Eigen::Index>(rows[b].size()));
    res[b].resize(counts[b].size());
    for (std::size_t k = 0; k < rows[b].size(); ++k) {
      counts[b](static_cast<Eigen::Index>(k)) = count[static_cast<std::size_t>(rows[b][k])];
      res[b](static_cast<Eigen::Index>(k)) = residuals(rows[b][k]);
    }
  }
  bool factored = false;
  double threshold = fit.intercept;
  double wall_ms = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tbb::task_arena arena(2);
    arena.execute([&] {
      integration::detail::ResampleIntegrator integrator(grid, ranges, X, bandwidth, s.dist, pod::ModelParams(3), opts,
                                                         scaling);
      // Sought whatever it costs: as if the factors served a million curves.
      if (side == DrawSide::low_rank) factored = integrator.use_low_rank_draws(1'000'000);
      if (side == DrawSide::chosen) factored = integrator.use_low_rank_draws(kCurves);
      tbb::parallel_for(std::size_t{0}, kCurves, [&](std::size_t b) {
        benchmark::DoNotOptimize(integrator.curve(rows[b], counts[b], res[b], {.polynomial = &fit}, threshold));
      });
    });
    wall_ms += 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ms_per_curve"] = wall_ms / static_cast<double>(state.iterations() * kCurves);
  state.counters["low_rank"] = factored ? 1.0 : 0.0;
  report_memory(state);
}
BENCHMARK(BM_ResampleCurves)
    ->ArgNames({"rows", "side"})
    ->ArgsProduct({{0, 500, 1200}, {0, 1, 2}})
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FastCdf(benchmark::State& state) {
  const pod::FastCdf F({"norm", {0.0, 1.0}});
  std::vector<double> x(100000), out(100000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -6.0 + 12.0 * static_cast<double>(i) / 1e5;
  for (auto _ : state) {
    F.cdf(x, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FastCdf);

}  // namespace
