/*
 * Measures how often the bootstrap's a90/95 bound lies at or above a known a90 by treating a
 * fitted analysis as the truth and simulating studies from it. make_truth turns the fitted model
 * into a mean and a local standard deviation per design row, plus the structure to refit.
 * check_coverage takes the truth's a90 from the fitted PoD curve, then runs n_studies studies on a
 * TBB arena. Each run_study draws new outcomes from its own seeded stream, redoes the analysis,
 * bootstraps and returns reliability points. The report counts coverage with Clopper-Pearson
 * intervals, margins and median bias, and choose_calibrated_level picks a widening factor from it.
 */
#include "tessaron/pod/coverage.hpp"

#include <boost/math/special_functions/beta.hpp>
#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The span views the vector's own storage, so the vector must outlive every use of it.
std::span<const double> span_of(const VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

// Everything the studies share: the truth at the design rows and the
// structure to refit.
struct Truth {
  VectorXd mean;   // fitted mean at each design row
  VectorXd sigma;  // local standard deviation at each design row
  std::string model_type;
  ModelParams structure;
  // Set only for a polynomial; for Kriging it keeps its default value.
  InputScaling scaling;  // a polynomial's fit on the design rows, as the study's
};

// own_residual chooses whether each row's own residual enters its local standard deviation. Throws
// when the mean model is neither polynomial nor Kriging.
Truth make_truth(const CoverageModel& m, bool own_residual) {
  Truth t;
  if (const auto* poly = m.mean_model.polynomial()) {
    t.model_type = kPolynomial;
    t.structure = poly->degree;
    // Taken once from the design rows, so every study's polynomial refit uses this scaling rather
    // than one computed from its own outcomes.
    t.scaling = input_scaling(m.X);
  } else if (const auto* kriging = m.mean_model.kriging()) {
    t.model_type = kKriging;
    t.structure = kriging->kernel;
  } else {
    throw InvalidArgument("The coverage check needs a fitted mean model");
  }
  t.mean = m.mean_model.predict(m.X);
  t.sigma = own_residual ? predict_local_std(m.X, m.residuals, m.X, m.bandwidth)
                         : local_std_without_own_residual(m.X, m.residuals, m.bandwidth);
  return t;
}

// The a90/95 point (lower band at 2.5 %) and the points of the widened
// bands of one bootstrap run, from one sort per grid point.
void reliability_points(const MatrixXd& curves, const VectorXd& grid, const std::vector<double>& factors, double target,
                        std::vector<double>& out) {
  // One percentiles call per column yields both the lower level and the median.
  const double ps[2] = {kBootstrapLowerLevel, 50.0};
  VectorXd lower(curves.cols()), median(curves.cols());
  std::vector<double> column(static_cast<std::size_t>(curves.rows()));
  for (Index g = 0; g < curves.cols(); ++g) {
    for (Index b = 0; b < curves.rows(); ++b) column[static_cast<std::size_t>(b)] = curves(b, g);
    const auto q = stats::percentiles(column, ps);
    lower(g) = q[0];
    median(g) = q[1];
  }
  // Layout of out: [0] is the point of the unwidened lower band, and [k+1] is the point for
  // factors[k].
  out.resize(factors.size() + 1);
  out[0] = calculate_reliability_point(span_of(grid), span_of(lower), target);
  for (std::size_t k = 0; k < factors.size(); ++k) {
    // A factor scales the lower band's distance below the median. For example, median 0.9, lower
    // 0.8 and factor 1.5 give 0.9 - 1.5 * 0.1 = 0.75; factor 1 restores the lower band and factor
    // 0 gives the median.
    const VectorXd band = median - factors[k] * (median - lower);
    out[k + 1] = calculate_reliability_point(span_of(grid), span_of(band), target);
  }
}

// One synthetic study: new outcomes from the truth, the analysis as the
// study runs it, and its reliability points.
std::vector<double> run_study(const CoverageModel& m, const Truth& truth, const CoverageOptions& o, std::size_t r) {
  // Study r draws from the stream of (seed, r), and its bootstrap seed below comes from the same
  // stream. The whole study therefore repeats regardless of which worker runs it.
  Rng rng = item_stream(o.seed, r);
  const Index n = m.X.rows();
  VectorXd y(n);
  for (Index i = 0; i < n; ++i) {
    // Inverse-CDF sampling: the quantile of a uniform draw is an error from dist_info, scaled by
    // the row's sigma.
    double p = uniform01(rng);
    while (p == 0.0) p = uniform01(rng);  // the quantile of 0 is -inf
    y(i) = truth.mean(i) + truth.sigma(i) * quantile(m.dist_info, p);
  }
  MeanModel fit;
  if (const int* degree = std::get_if<int>(&truth.structure)) {
    fit = MeanModel(fit_polynomial(m.X, y, *degree, &truth.scaling));
  } else {
    const auto& kernel = std::get<KrigingKernel>(truth.structure);
    // The kernel stays fixed; only the noise term follows the new outcomes.
    fit = MeanModel(fit_kriging_fixed(m.X, y, kernel, kriging_alpha(y, kernel.noise_ratio)));
  }
  const VectorXd raw = y - fit.predict(m.X);
  // The bandwidth is chosen on the raw residuals, before any leverage scaling.
  const double bandwidth = optimise_bandwidth(m.X, raw);
  const Leverage leverage = o.leverage ? leverage_of(fit, m.X) : Leverage{};
  // With leverage on, residuals are scaled as the analysis scales them, and the same leverage goes
  // to the bootstrap.
  const VectorXd residuals = o.leverage ? VectorXd(raw.cwiseProduct(leverage.factors())) : raw;
  const DistributionInfo dist = infer_best_distribution(residuals, m.X, bandwidth, o.scaling);
  // The studies already run in parallel, so each bootstrap is serial. An empty progress callback
  // would print to stderr, so a no-op lambda silences it.
  const MatrixXd curves = bootstrap_pod_curves(m.X, y, m.X_eval, m.threshold, truth.model_type, truth.structure,
                                               bandwidth, dist,
                                               {.n_boot = o.n_boot,
                                                .nuisance_ranges = m.nuisance_ranges,
                                                .n_jobs = 1,
                                                .feature_names = m.feature_names,
                                                .poi_names = m.poi_names,
                                                .progress = [](std::size_t, std::size_t) {},
                                                .cancel = o.cancel,
                                                .seed = rng(),
                                                .scheme = o.scheme,
                                                .leverage = leverage});
  std::vector<double> points;
  // The grid is column 0 of X_eval; check_coverage has required exactly one column.
  reliability_points(curves, m.X_eval.col(0), o.factors, o.target_pod, points);
  // The study's own a90 estimate, last: how far the estimate itself strays.
  const auto estimate = integration::compute_multi_dim_pod(m.X_eval, m.nuisance_ranges, fit, m.X, residuals, bandwidth,
                                                           dist, m.threshold,
                                                           {.feature_names = m.feature_names, .poi_names = m.poi_names});
  const VectorXd grid = m.X_eval.col(0);
  // Appended last, so callers read the study's own a90 estimate with back().
  points.push_back(calculate_reliability_point(span_of(grid), span_of(estimate.pod), o.target_pod));
  return points;
}

// A point not reached makes no claim: it covers, and its margin is +inf.
bool covers(double point, double truth) { return std::isnan(point) || point >= truth; }

}  // namespace

// Exact binomial interval from inverse regularized incomplete beta, with alpha/2 in each tail. k
// == 0 and k == n take the bounds 0 and 1 directly, where a beta parameter would be zero.
BinomialInterval clopper_pearson(int k, int n, double confidence) {
  // The negated comparison also rejects a NaN confidence.
  if (n < 1 || k < 0 || k > n || !(confidence > 0.0 && confidence < 1.0)) {
    throw InvalidArgument(fmt::format("A binomial interval needs 0 <= k <= n, n >= 1 and a confidence in (0, 1), got "
                                      "k {}, n {}, confidence {}",
                                      k, n, repr(confidence)));
  }
  const double alpha = 1.0 - confidence;
  BinomialInterval out;
  out.lower = k == 0 ? 0.0 : boost::math::ibeta_inv(k, n - k + 1, alpha / 2.0);
  out.upper = k == n ? 1.0 : boost::math::ibeta_inv(k + 1, n - k, 1.0 - alpha / 2.0);
  return out;
}

CoverageReport check_coverage(const CoverageModel& m, const CoverageOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  if (o.n_studies < 1) throw InvalidArgument(fmt::format("n_studies must be at least 1, got {}", o.n_studies));
  if (o.n_boot < 1) throw InvalidArgument(fmt::format("n_boot must be at least 1, got {}", o.n_boot));
  // Reliability points are read along column 0, so a grid over more than one PoI is refused.
  if (m.X_eval.cols() != 1 || m.X_eval.rows() < 1) {
    throw InvalidArgument(
        fmt::format("The coverage check needs a grid of one PoI (one column), got {} columns", m.X_eval.cols()));
  }
  for (double factor : o.factors) {
    // Written as !(factor >= 0.0) so that NaN is rejected as well.
    if (!(factor >= 0.0) || !std::isfinite(factor)) {
      throw InvalidArgument(fmt::format("Widening factors must be finite and at least 0, got {}", repr(factor)));
    }
  }
  // Validates n_jobs before any work, throwing for 0 or for values below -1.
  const int workers = bootstrap_worker_count(o.n_jobs);
  const Truth truth = make_truth(m, o.own_residual_in_noise);

  CoverageReport report;
  report.n_studies = o.n_studies;
  report.n_boot = o.n_boot;
  // The truth's a90: the fitted analysis' own PoD curve.
  const auto curve = integration::compute_multi_dim_pod(m.X_eval, m.nuisance_ranges, m.mean_model, m.X, m.residuals,
                                                        m.bandwidth, m.dist_info, m.threshold,
                                                        {.feature_names = m.feature_names, .poi_names = m.poi_names});
  const VectorXd grid = m.X_eval.col(0);
  report.true_a90 = calculate_reliability_point(span_of(grid), span_of(curve.pod), o.target_pod);
  // If the truth never reaches the target, there is no a90 to cover and the check stops.
  if (std::isnan(report.true_a90)) {
    throw InvalidArgument(
        fmt::format("The fitted PoD curve never reaches {}: there is no a90 whose bound could be checked.",
                    format_number(o.target_pod, "g")));
  }

  const auto R = static_cast<std::size_t>(o.n_studies);
  std::vector<std::vector<double>> points(R);
  std::mutex progress_mutex;
  std::size_t done = 0;
  // The arena caps the parallel_for at the requested worker count.
  tbb::task_arena arena(workers);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, R, [&](std::size_t r) {
      // Checked before each study starts. The thrown Error ends the parallel_for and propagates
      // out of arena.execute.
      if (o.cancel && o.cancel->load()) throw Error("Coverage check cancelled");
      points[r] = run_study(m, truth, o, r);
      // Studies finish on worker threads; the lock serialises the count and the progress calls.
      const std::lock_guard lock(progress_mutex);
      ++done;
      if (o.progress) o.progress(done, R);
    });
  });

  std::vector<double> margins, deviations;
  report.a90_95.reserve(R);
  report.a90.reserve(R);
  for (const auto& p : points) {
    report.a90_95.push_back(p[0]);
    report.a90.push_back(p.back());
    // Only studies whose own estimate reached the target contribute to the bias.
    if (!std::isnan(p.back())) deviations.push_back(p.back() - report.true_a90);
    if (covers(p[0], report.true_a90)) ++report.n_covered;
    if (std::isnan(p[0])) ++report.n_not_reached;
    // An unreached bound sorts to the end as +inf, so the median margin stays finite unless at
    // least half the studies fail to reach the target.
    margins.push_back(std::isnan(p[0]) ? kInf : p[0] - report.true_a90);
  }
  report.coverage = static_cast<double>(report.n_covered) / static_cast<double>(R);
  report.interval = clopper_pearson(report.n_covered, o.n_studies);
  std::sort(margins.begin(), margins.end());
  const std::size_t mid = R / 2;
  // Odd R takes the middle element; even R averages the two middle ones, e.g. R = 4 averages
  // margins[1] and margins[2].
  report.median_margin = R % 2 == 1 ? margins[mid] : 0.5 * (margins[mid - 1] + margins[mid]);
  if (!deviations.empty()) {
    const double half[1] = {50.0};
    // median_bias keeps its default when no study's estimate reached the target.
    report.median_bias = stats::percentiles(deviations, half)[0];
  }
  for (std::size_t k = 0; k < o.factors.size(); ++k) {
    LevelCoverage lc;
    lc.factor = o.factors[k];
    lc.level = equivalent_level(lc.factor);
    for (const auto& p : points) {
      if (covers(p[k + 1], report.true_a90)) ++lc.n_covered;
    }
    lc.coverage = static_cast<double>(lc.n_covered) / static_cast<double>(R);
    lc.interval = clopper_pearson(lc.n_covered, o.n_studies);
    report.levels.push_back(lc);
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

// Picks the smallest factor whose coverage reaches nominal. When none does, it falls back to the
// widest factor with reached false. The strict comparisons keep the first of equal factors.
CalibratedLevel choose_calibrated_level(const CoverageReport& report, double nominal) {
  if (report.levels.empty()) throw InvalidArgument("The coverage report holds no widening factors to choose from");
  const LevelCoverage* best = nullptr;
  const LevelCoverage* widest = &report.levels.front();
  for (const auto& lc : report.levels) {
    if (lc.factor > widest->factor) widest = &lc;
    if (lc.coverage >= nominal && (best == nullptr || lc.factor < best->factor)) best = &lc;
  }
  const LevelCoverage& used = best != nullptr ? *best : *widest;
  return {.factor = used.factor, .level = used.level, .coverage = used.coverage, .reached = best != nullptr};
}

// Uses the same widening as the coverage check, so a factor chosen there gives the same band on
// the analysis' own curves.
Eigen::VectorXd widened_lower_band(const Eigen::MatrixXd& curves, double factor) {
  const VectorXd lower = curve_percentile(curves, kBootstrapLowerLevel), median = curve_percentile(curves, 50.0);
  return median - factor * (median - lower);
}

double equivalent_level(double factor) {
  // 100 Phi(-z factor) with z the normal 97.5 % quantile.
  constexpr double kZ = 1.959963984540054;
  // 50 erfc(z f / sqrt 2) equals 100 Phi(-z f). Factor 1 gives 2.5, the unwidened lower level, and
  // factor 0 gives 50, the median.
  return 50.0 * std::erfc(kZ * factor / std::sqrt(2.0));
}

}  // namespace tessaron::pod
