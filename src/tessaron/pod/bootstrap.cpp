#include "tessaron/pod/bootstrap.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "tessaron/errors.hpp"
#include "tessaron/statistics.hpp"

namespace tessaron::pod {
namespace {

// Share of the population variance of the resampled outcome used as the
// Kriging noise term, as in the full fit.
constexpr double kKrigingAlphaRatio = 0.01;

double population_variance(const Eigen::VectorXd& y) {
  const double m = y.mean();
  return (y.array() - m).square().mean();
}

MeanModel refit_structure(const std::string& model_type, const ModelParams& model_params, const Eigen::MatrixXd& X,
                          const Eigen::VectorXd& y) {
  if (model_type == kPolynomial) {
    const int* degree = std::get_if<int>(&model_params);
    if (!degree) throw InvalidArgument("A Polynomial model needs its degree as model_params");
    return MeanModel(fit_polynomial(X, y, *degree));
  }
  if (model_type == kKriging) {
    const auto* kernel = std::get_if<KrigingKernel>(&model_params);
    if (!kernel) throw InvalidArgument("A Kriging model needs its fitted kernel as model_params");
    return MeanModel(fit_kriging_fixed(X, y, *kernel, kKrigingAlphaRatio * population_variance(y)));
  }
  throw InvalidArgument(fmt::format("Unknown model type '{}': expected 'Polynomial' or 'Kriging'", model_type));
}

}  // namespace

int bootstrap_worker_count(std::optional<int> n_jobs) {
  if (!n_jobs || *n_jobs == 1) return 1;
  if (*n_jobs == -1) {
    const unsigned cores = std::thread::hardware_concurrency();  // 0 when unknown
    return cores <= 1 ? 1 : static_cast<int>(cores) - 1;
  }
  if (*n_jobs < 1) throw InvalidArgument(fmt::format("n_jobs must be -1 or at least 1, got {}", *n_jobs));
  return *n_jobs;
}

Eigen::VectorXd _single_bootstrap_step(const Eigen::MatrixXd& X_2d, const Eigen::VectorXd& y, const Eigen::MatrixXd& X_eval,
                                       double threshold, const std::string& model_type, const ModelParams& model_params,
                                       double bandwidth, const DistributionInfo& dist_info,
                                       const integration::NuisanceRanges& nuisance_ranges, std::size_t n_samples,
                                       Rng& rng, const BootstrapStepOptions& options) {
  const auto n = static_cast<Eigen::Index>(n_samples);
  if (n < 1 || X_2d.rows() != n || y.size() != n) {
    throw InvalidArgument(fmt::format("Bootstrap needs n_samples rows of X and y (n_samples {}, rows {}, outcomes {})",
                                      n_samples, X_2d.rows(), y.size()));
  }
  // Resample, and count how often each original row was drawn.
  std::vector<Eigen::Index> idx(n_samples);
  std::vector<int> count(n_samples, 0);
  for (auto& i : idx) {
    i = static_cast<Eigen::Index>(uniform_index(rng, n_samples));
    ++count[static_cast<std::size_t>(i)];
  }
  Eigen::MatrixXd Xb(n, X_2d.cols());
  Eigen::VectorXd yb(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    Xb.row(r) = X_2d.row(idx[static_cast<std::size_t>(r)]);
    yb(r) = y(idx[static_cast<std::size_t>(r)]);
  }
  const MeanModel model = refit_structure(model_type, model_params, Xb, yb);

  // Copies of a row have the same residual and the same kernel weight, so
  // the noise model (and the Kriging mean) can run on the distinct rows with
  // multiplicities: the same sums with about 37 % fewer terms.
  std::vector<Eigen::Index> distinct;
  for (std::size_t i = 0; i < n_samples; ++i) {
    if (count[i] > 0) distinct.push_back(static_cast<Eigen::Index>(i));
  }
  const auto u = static_cast<Eigen::Index>(distinct.size());
  Eigen::MatrixXd Xu(u, X_2d.cols());
  Eigen::VectorXd yu(u), mult(u);
  for (Eigen::Index k = 0; k < u; ++k) {
    const Eigen::Index i = distinct[static_cast<std::size_t>(k)];
    Xu.row(k) = X_2d.row(i);
    yu(k) = y(i);
    mult(k) = count[static_cast<std::size_t>(i)];
  }
  const Eigen::VectorXd residuals = yu - model.predict(Xu);

  MeanModel integrand_model = model;
  if (const KrigingFit* kr = model.kriging()) {
    KrigingFit compact = *kr;
    compact.X_train = Xu;
    compact.weights = Eigen::VectorXd::Zero(u);
    std::vector<Eigen::Index> slot(n_samples, -1);
    for (Eigen::Index k = 0; k < u; ++k) slot[static_cast<std::size_t>(distinct[static_cast<std::size_t>(k)])] = k;
    for (Eigen::Index r = 0; r < n; ++r) compact.weights(slot[static_cast<std::size_t>(idx[static_cast<std::size_t>(r)])]) += kr->weights(r);
    integrand_model = MeanModel(std::move(compact));
  }

  const integration::MultiDimPodOptions pod_options{
      .n_mc_samples = kBootstrapDraws, .feature_names = options.feature_names, .poi_names = options.poi_names};
  const double t[1] = {threshold};
  Eigen::VectorXd mean;
  return integration::detail::integrate_weighted(X_eval, nuisance_ranges, integrand_model, Xu, residuals, mult, bandwidth,
                                                 dist_info, t, pod_options, mean)
      .col(0);
}

PodBounds bootstrap_pod_ci(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::MatrixXd& X_eval,
                           double threshold, const std::string& model_type, const ModelParams& model_params,
                           double bandwidth, const DistributionInfo& dist_info, const BootstrapOptions& options) {
  if (options.n_boot < 1) throw InvalidArgument(fmt::format("n_boot must be at least 1, got {}", options.n_boot));
  if (X.rows() != y.size()) {
    throw InvalidArgument(fmt::format("X and y must have the same number of rows (rows {}, outcomes {})", X.rows(), y.size()));
  }
  if (model_type != kPolynomial && model_type != kKriging) {
    throw InvalidArgument(fmt::format("Unknown model type '{}': expected 'Polynomial' or 'Kriging'", model_type));
  }
  const int workers = bootstrap_worker_count(options.n_jobs);
  const auto B = static_cast<std::size_t>(options.n_boot);
  const auto n = static_cast<std::size_t>(y.size());
  const BootstrapStepOptions step_options{.feature_names = options.feature_names, .poi_names = options.poi_names};

  Eigen::MatrixXd curves(static_cast<Eigen::Index>(B), X_eval.rows());
  std::mutex progress_mutex;
  std::size_t done = 0;
  const std::size_t report_every = std::max<std::size_t>(1, B / 10);
  auto report = [&] {
    const std::lock_guard lock(progress_mutex);
    ++done;
    if (options.progress) {
      options.progress(done, B);
    } else if (done % report_every == 0 || done == B) {
      std::cerr << fmt::format("Bootstrap progress: {}/{}\n", done, B) << std::flush;
    }
  };

  // One worker: an arena of one slot, so everything (the integration's own
  // parallel loop included) runs on the calling thread.
  tbb::task_arena arena(workers);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, B, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        if (options.cancel && options.cancel->load()) throw Error("Bootstrap cancelled");
        Rng rng(fresh_seed());  // its own unseeded stream: iterations are independent
        curves.row(static_cast<Eigen::Index>(b)) =
            _single_bootstrap_step(X, y, X_eval, threshold, model_type, model_params, bandwidth, dist_info,
                                   options.nuisance_ranges, n, rng, step_options)
                .transpose();
        report();
      }
    });
  });

  PodBounds bounds;
  bounds.lower.resize(X_eval.rows());
  bounds.upper.resize(X_eval.rows());
  const double ps[2] = {2.5, 97.5};
  std::vector<double> column(B);
  for (Eigen::Index g = 0; g < X_eval.rows(); ++g) {
    for (std::size_t b = 0; b < B; ++b) column[b] = curves(static_cast<Eigen::Index>(b), g);
    const auto q = stats::percentiles(column, ps);
    bounds.lower(g) = q[0];
    bounds.upper(g) = q[1];
  }
  return bounds;
}

double calculate_reliability_point(std::span<const double> X_eval, std::span<const double> ci_lower, double target_pod) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (X_eval.size() != ci_lower.size()) {
    throw InvalidArgument(fmt::format("X_eval and ci_lower must have the same length ({} and {})", X_eval.size(), ci_lower.size()));
  }
  if (ci_lower.empty()) return kNaN;
  // Running maximum; a missing value never raises it.
  std::vector<double> M(ci_lower.size());
  double running = -std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < ci_lower.size(); ++g) {
    if (ci_lower[g] > running) running = ci_lower[g];
    M[g] = running;
  }
  if (M.back() < target_pod || std::isnan(target_pod)) return kNaN;
  if (target_pod < M[0]) return X_eval[0];
  std::size_t j = 0;
  for (std::size_t g = 0; g < M.size(); ++g) {
    if (M[g] <= target_pod) j = g;
  }
  if (M[j] == target_pod || j + 1 == M.size()) return X_eval[j];
  return X_eval[j] + (target_pod - M[j]) * (X_eval[j + 1] - X_eval[j]) / (M[j + 1] - M[j]);
}

}  // namespace tessaron::pod
