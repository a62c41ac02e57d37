// PoD engine timings on synthetic data: n rows, three inputs (Length as PoI,
// Angle as the active nuisance, Depth as a slice; for two PoIs Length and
// Angle span the grid and Depth is the nuisance). Each case reports the
// process's peak resident memory so far in MB. The engine cases run on
// several threads: their CPU column is the whole process's CPU time, which
// is the figure to compare when other work shares the machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>

#include "tessaron/integration.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/random.hpp"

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
