// What keeps the a90/95 point from its promise: fresh studies of two known
// models, each analysed as the study does it (mean model chosen by
// cross-validation, noise model, error distribution, 200-iteration
// bootstrap) and again with one element of the analysis changed at a time.
// Every variant of a study sees the same data and the same bootstrap seed,
// so the variants differ only by the element changed.
//
// Models (200 rows each):
//  two-input  Signal = 2 Length + 3 cos(Angle) + (0.5 + 0.1 Length) e, e
//             standard normal, Length U(0.5, 10), Angle U(0, 60) degrees (a
//             nuisance integrated out), threshold 12;
//  one-input  Signal = 1 + 1.2 Length + 0.08 Length^2 + (0.4 + 0.08 Length) g,
//             g a Gumbel (maxima) variable standardised to mean 0 and
//             variance 1 (skewed to the right), Length U(0.5, 10), threshold 10.
// The true a90 of each is computed from the model itself (quadrature over
// Angle, closed form for the one-input model).
//
// Variants (suspects table, `set:0`): the default bound; the leave-one-out
// bound as it was (residuals scaled without their own weight); and the
// leave-one-out bound with one more change each: leverage-corrected
// residuals r / sqrt(1 - h_ii) in the noise model, the distribution fit and
// every bootstrap iteration; the bandwidth from a scan of the whole search
// range (the global minimum's basin) instead of Brent's local one; fresh
// nuisance draws in every bootstrap iteration; the mean held to a
// polynomial of degree 2 (the true structure of the one-input model, the
// nearest polynomial to the two-input one's cosine). The final table
// (`set:1`) runs the study's own `pod` with the default and the
// leave-one-out bound, as a user would. Every suspect's row comes with a
// second one, "band centred": the same bootstrap curves, their band's
// offsets from the curves' median laid about the estimate's own curve
// (estimate - (median - 2.5 % band)). The last column, the median over the
// studies of the bootstrap curves' median a90 less the study's own a90,
// shows how far the bootstrap world sits from the estimate.
//
// Each run prints the table (variant, coverage k/n with its exact 95 %
// interval, median a90 estimate, median a90/95 - true a90). Studies run on
// two workers, each bootstrap serially in its study; the seed makes a run
// repeat on any machine. Every 20 studies the table so far goes to stderr.
#include <benchmark/benchmark.h>

#include <boost/math/tools/minima.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/kernel_tiles.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/study/core.hpp"

namespace {

using namespace tessaron;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr int kRows = 200;
constexpr int kBoot = 200;
constexpr std::uint64_t kSeed = 20261216;  // not the slow tests' seeds
constexpr double kEulerGamma = 0.5772156649015329;

double std_normal(Rng& rng) {
  const double u1 = 1.0 - uniform01(rng), u2 = uniform01(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// A Gumbel (maxima) variable with mean 0 and variance 1.
double std_gumbel(Rng& rng) {
  double u = uniform01(rng);
  while (u == 0.0) u = uniform01(rng);
  return (-std::log(-std::log(u)) - kEulerGamma) * std::sqrt(6.0) / std::numbers::pi;
}

struct Model {
  std::string name;
  bool two_inputs = true;
  double threshold = 12.0;
  double true_a90 = 0.0;
};

double two_input_mean(double L, double A_deg) { return 2.0 * L + 3.0 * std::cos(A_deg * std::numbers::pi / 180.0); }
double one_input_mean(double L) { return 1.0 + 1.2 * L + 0.08 * L * L; }

// PoD of the two-input model at L, Angle integrated out (Gauss-Legendre on
// 0-60 degrees, panels fine enough for 1e-12).
double two_input_pod(double L, double t) {
  static const double xs[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831, 0.9061798459386640};
  static const double ws[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889, 0.4786286704993665,
                               0.2369268850561891};
  const int panels = 60;
  double sum = 0.0;
  for (int p = 0; p < panels; ++p) {
    const double a = 60.0 * p / panels, b = 60.0 * (p + 1) / panels;
    for (int k = 0; k < 5; ++k) {
      const double A = 0.5 * (a + b) + 0.5 * (b - a) * xs[k];
      const double z = (two_input_mean(L, A) - t) / (0.5 + 0.1 * L);
      sum += 0.5 * (b - a) * ws[k] * 0.5 * std::erfc(-z / std::sqrt(2.0));
    }
  }
  return sum / 60.0;
}

double bisect(auto f, double lo, double hi) {
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (f(mid) < 0.0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

Model two_input_model() {
  Model m{"two-input (Angle a nuisance)", true, 12.0, 0.0};
  m.true_a90 = bisect([&](double L) { return two_input_pod(L, m.threshold) - 0.9; }, 0.5, 10.0);
  return m;
}

Model one_input_model() {
  Model m{"one-input (skewed errors, curved mean)", false, 10.0, 0.0};
  // PoD(L) = P(mean + sigma g > t) = 1 - F((t - mean) / sigma): 0.9 where
  // (t - mean) / sigma is the 10 % quantile of g.
  const double q = (-std::log(-std::log(0.1)) - kEulerGamma) * std::sqrt(6.0) / std::numbers::pi;
  m.true_a90 = bisect([&](double L) { return one_input_mean(L) + q * (0.4 + 0.08 * L) - m.threshold; }, 0.5, 10.0);
  return m;
}

DataTable fresh_study(const Model& m, std::uint64_t index) {
  Rng rng = pod::item_stream(kSeed + (m.two_inputs ? 0 : 1), index);
  std::vector<double> L(kRows), A(kRows), S(kRows);
  for (int i = 0; i < kRows; ++i) {
    L[i] = 0.5 + 9.5 * uniform01(rng);
    if (m.two_inputs) {
      A[i] = 60.0 * uniform01(rng);
      S[i] = two_input_mean(L[i], A[i]) + (0.5 + 0.1 * L[i]) * std_normal(rng);
    } else {
      S[i] = one_input_mean(L[i]) + (0.4 + 0.08 * L[i]) * std_gumbel(rng);
    }
  }
  DataTable t;
  t.set_column("Length", L);
  if (m.two_inputs) t.set_column("Angle", A);
  t.set_column("Signal", S);
  return t;
}

struct Variant {
  std::string name;
  bool leave_one_out = true;
  bool leverage = false;
  bool scan_bandwidth = false;
  bool fresh_draws = false;
  bool true_structure = false;
  bool through_study = false;  // the study's own pod with this bound
};

const std::vector<Variant> kSuspects{
    {.name = "default bound", .leave_one_out = false},
    {.name = "leave-one-out (as it was)"},
    {.name = "  + leverage-corrected residuals", .leverage = true},
    {.name = "  + bandwidth of the global basin", .scan_bandwidth = true},
    {.name = "  + mean held to degree 2", .true_structure = true},
    {.name = "  + fresh nuisance draws per iteration", .fresh_draws = true},
};

const std::vector<Variant> kFinal{
    {.name = "study: --bound bootstrap", .leave_one_out = false, .through_study = true},
    {.name = "study: --bound leave-one-out", .through_study = true},
};

// The bandwidth at the lowest point of a scan of the whole search range,
// refined by Brent's method between the scan's neighbours of that point.
double scanned_bandwidth(const MatrixXd& X, const VectorXd& residuals) {
  const double R = pod::largest_range(X);
  const pod::BandwidthOptions range{};
  pod::kernel_tiles::LeaveOneOutObjective objective(X, residuals.array().square());
  const int points = 25;
  std::vector<double> h(points), v(points);
  for (int i = 0; i < points; ++i) {
    h[i] = range.min_ratio * R * std::pow(range.max_ratio / range.min_ratio, static_cast<double>(i) / (points - 1));
    v[i] = objective(h[i]);
  }
  const auto best = static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
  const double lo = h[std::max(best - 1, 0)], hi = h[std::min(best + 1, points - 1)];
  std::uintmax_t max_iter = 200;
  return boost::math::tools::brent_find_minima([&](double x) { return objective(x); }, lo, hi, 27, max_iter).first;
}

struct Point {
  double a90 = std::numeric_limits<double>::quiet_NaN();
  double a90_95 = std::numeric_limits<double>::quiet_NaN();
  double boot_median_a90 = std::numeric_limits<double>::quiet_NaN();  // a90 of the curves' median
  double centred = std::numeric_limits<double>::quiet_NaN();  // a90/95 of the band centred on the estimate
};

double reliability(const MatrixXd& grid, const VectorXd& curve) {
  return pod::calculate_reliability_point({grid.data(), static_cast<std::size_t>(grid.rows())},
                                          {curve.data(), static_cast<std::size_t>(curve.size())}, 0.9);
}

// The final table checks on studies the suspects table never saw.
constexpr std::uint64_t kFinalStudies = 1'000'000;

std::vector<Point> run_study(const Model& m, std::uint64_t index, const std::vector<Variant>& variants) {
  if (variants.front().through_study) index += kFinalStudies;
  const DataTable t = fresh_study(m, index);
  const std::uint64_t boot_seed = kSeed ^ (index * 7919 + 1);
  std::vector<Point> out;
  const std::vector<std::string> inputs = m.two_inputs ? std::vector<std::string>{"Length", "Angle"}
                                                       : std::vector<std::string>{"Length"};
  if (variants.front().through_study) {
    SimulationStudy study;
    study.add_data(t, {.outcome_col = "Signal"});
    for (const auto& v : variants) {
      const PodResults r = study.pod("Length", m.threshold,
                                     {.nuisance_cols = m.two_inputs ? std::vector<std::string>{"Angle"}
                                                                    : std::vector<std::string>{},
                                      .n_boot = kBoot,
                                      .n_jobs = 1,
                                      .progress = [](std::size_t, std::size_t) {},
                                      .seed = boot_seed,
                                      .verbose = false,
                                      .bound = v.leave_one_out ? "leave-one-out" : "bootstrap"});
      out.push_back({r.a90, r.a90_95, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()});
    }
    return out;
  }
  MatrixXd X(kRows, static_cast<Eigen::Index>(inputs.size()));
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    X.col(static_cast<Eigen::Index>(c)) = Eigen::Map<const VectorXd>(t.numbers(inputs[c]).data(), kRows);
  }
  const VectorXd y = Eigen::Map<const VectorXd>(t.numbers("Signal").data(), kRows);
  const auto candidates = pod::fit_all_robust_mean_models(X, y);
  const pod::MeanModel& chosen = candidates.fitted_models.at(candidates.cv_winner_key);
  pod::MeanModel quadratic(pod::fit_polynomial(X, y, 2));
  quadratic.model_type_ = pod::kPolynomial;
  quadratic.model_params_ = 2;
  const MatrixXd grid = VectorXd::LinSpaced(100, X.col(0).minCoeff(), X.col(0).maxCoeff());
  integration::NuisanceRanges ranges;
  if (m.two_inputs) ranges.insert_or_assign("Angle", {X.col(1).minCoeff(), X.col(1).maxCoeff()});
  for (const auto& v : variants) {
    const pod::MeanModel& model = v.true_structure ? quadratic : chosen;
    const VectorXd raw = y - model.predict(X);
    const pod::Leverage leverage = v.leverage ? pod::leverage_of(model, X) : pod::Leverage{};
    const VectorXd residuals = v.leverage ? VectorXd(raw.cwiseProduct(leverage.factors())) : raw;
    const double h = v.scan_bandwidth ? scanned_bandwidth(X, raw) : pod::optimise_bandwidth(X, raw);
    const auto dist = pod::infer_best_distribution(
        residuals, X, h, v.leave_one_out ? pod::ResidualScaling::WithoutOwn : pod::ResidualScaling::WithOwn);
    const auto curve = integration::compute_multi_dim_pod(grid, ranges, model, X, residuals, h, dist, m.threshold,
                                                          {.feature_names = inputs, .poi_names = {"Length"}});
    const MatrixXd curves = pod::bootstrap_pod_curves(
        X, y, grid, m.threshold, *model.model_type_, *model.model_params_, h, dist,
        {.n_boot = kBoot,
         .nuisance_ranges = ranges,
         .n_jobs = 1,
         .feature_names = inputs,
         .poi_names = {"Length"},
         .progress = [](std::size_t, std::size_t) {},
         .seed = boot_seed,
         .scheme = {.fresh_draws = v.fresh_draws},
         .leverage = leverage});
    const VectorXd median = pod::curve_percentile(curves, 50.0), lower = pod::curve_percentile(curves, 2.5);
    const VectorXd centred = curve.pod - (median - lower);
    out.push_back({reliability(grid, curve.pod), reliability(grid, lower), reliability(grid, median),
                   reliability(grid, centred)});
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t k = v.size() / 2;
  return v.size() % 2 == 1 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// The table over the studies done so far (every entry of `points` filled).
std::string coverage_table(const Model& model, const std::vector<Variant>& variants,
                           const std::vector<std::vector<Point>>& points, benchmark::State* state) {
  const std::size_t n = points.size();
  std::string table = fmt::format("\n{}: true a90 {:.4f}, {} fresh studies of {} rows, {} bootstrap iterations\n",
                                  model.name, model.true_a90, n, kRows, kBoot);
  table += fmt::format("| {:<46} | {:>8} | {:>11} | {:>10} | {:>13} | {:>18} |\n", "variant", "covered",
                       "95 % interval", "median a90", "median margin", "boot. median - a90");
  for (std::size_t v = 0; v < variants.size(); ++v) {
    for (int centred = 0; centred < (variants[v].through_study ? 1 : 2); ++centred) {
      int covered = 0;
      std::vector<double> a90, margin, shift;
      for (const auto& study : points) {
        const Point& p = study[v];
        const double point = centred ? p.centred : p.a90_95;
        covered += std::isnan(point) || point >= model.true_a90;
        a90.push_back(p.a90);
        if (!std::isnan(p.boot_median_a90) && !std::isnan(p.a90)) shift.push_back(p.boot_median_a90 - p.a90);
        margin.push_back(std::isnan(point) ? std::numeric_limits<double>::infinity() : point - model.true_a90);
      }
      const auto ci = pod::clopper_pearson(covered, static_cast<int>(n));
      table += fmt::format("| {:<46} | {:>8} | {:.3f}-{:.3f} | {:>10.4f} | {:>+13.4f} | {:>+18.4f} |\n",
                           variants[v].name + (centred ? ", band centred" : ""), fmt::format("{}/{}", covered, n),
                           ci.lower, ci.upper, median(a90), median(margin), median(shift));
      if (state != nullptr) state->counters[fmt::format("covered_{}{}", v, centred ? "c" : "")] = covered;
    }
  }
  return table;
}

void BM_CoverageSuspects(benchmark::State& state) {
  const Model model = state.range(0) == 0 ? two_input_model() : one_input_model();
  const std::vector<Variant>& variants = state.range(1) == 0 ? kSuspects : kFinal;
  const auto n = static_cast<std::size_t>(state.range(2));
  console::LineSink previous = console::set_sink([](std::string_view) {});
  std::vector<std::vector<Point>> points(n);
  for (auto _ : state) {
    // Studies in order on two workers; every 20 finished in a row, the
    // table so far goes to stderr, so a long run can be read (or stopped)
    // part of the way through.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<bool> done(n, false);
    std::size_t reported = 0;
    auto worker = [&] {
      for (std::size_t s = next++; s < n; s = next++) {
        auto result = run_study(model, s, variants);
        const std::lock_guard lock(mutex);
        points[s] = std::move(result);
        done[s] = true;
        std::size_t prefix = reported;
        while (prefix < n && done[prefix]) ++prefix;
        if (prefix / 20 > reported / 20 && prefix < n) {
          const std::vector<std::vector<Point>> so_far(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(prefix));
          std::fputs(coverage_table(model, variants, so_far, nullptr).c_str(), stderr);
          std::fflush(stderr);
        }
        reported = prefix;
      }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
  }
  console::set_sink(std::move(previous));
  std::fputs(coverage_table(model, variants, points, &state).c_str(), stdout);
  std::fflush(stdout);
  state.counters["true_a90"] = model.true_a90;
}
BENCHMARK(BM_CoverageSuspects)
    ->ArgNames({"model", "set", "studies"})
    ->ArgsProduct({{0, 1}, {0, 1}, {4, 100, 200, 400}})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
