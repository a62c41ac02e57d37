#include "tessaron/pod/bootstrap.hpp"

#include <Eigen/Cholesky>
#include <boost/math/tools/minima.hpp>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Attempts of the jitter ladder, as in fit_kriging_fixed.
constexpr int kJitterAttempts = 8;
// Iterations from which the integrator's one-off preparation for many curves pays.
constexpr std::size_t kManyCurves = 20;

// The model structure of a type and its parameters, checked.
ModelParams checked_structure(const std::string& model_type, const ModelParams& model_params) {
  if (model_type == kPolynomial) {
    if (!std::holds_alternative<int>(model_params)) {
      throw InvalidArgument("A Polynomial model needs its degree as model_params");
    }
    return model_params;
  }
  if (model_type == kKriging) {
    if (!std::holds_alternative<KrigingKernel>(model_params)) {
      throw InvalidArgument("A Kriging model needs its fitted kernel as model_params");
    }
    return model_params;
  }
  throw InvalidArgument(fmt::format("Unknown model type '{}': expected 'Polynomial' or 'Kriging'", model_type));
}

// The residuals of a resample's distinct rows brought to the errors' scale
// (resampled_residual_share); nothing without a leverage. A row the refit
// passes through keeps its residual, as in Leverage::factors.
void scale_by_leverage(VectorXd& residuals, const std::vector<Index>& rows, const VectorXd& counts,
                       const Leverage& leverage) {
  if (leverage.empty()) return;
  const double m2 = counts.squaredNorm() / counts.sum();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double share =
        resampled_residual_share(leverage.h(rows[k]), leverage.q(rows[k]), counts(static_cast<Index>(k)), m2);
    if (share > 1e-6) residuals(static_cast<Index>(k)) /= std::sqrt(share);
  }
}

// Everything a bootstrap iteration needs that no resample changes: the
// model structure, for Kriging the kernel matrix of all rows, and the
// integrator's kernel factors of all rows. A resample only picks rows and
// counts, so its refit and its integration run on these fixed operands.
class Resampler {
 public:
  Resampler(const MatrixXd& X, const VectorXd& y, const MatrixXd& X_eval, const std::string& model_type,
            const ModelParams& model_params, double bandwidth, const DistributionInfo& dist_info,
            const integration::NuisanceRanges& nuisance_ranges, const BootstrapStepOptions& names,
            std::size_t curves = 1, const Leverage& leverage = {})
      : X_(X), y_(y), structure_(checked_structure(model_type, model_params)), leverage_(leverage),
        scaling_(std::holds_alternative<int>(structure_) ? input_scaling(X) : InputScaling{}),
        integrator_(X_eval, nuisance_ranges, X, bandwidth, dist_info, structure_,
                    {.n_mc_samples = kBootstrapDraws, .feature_names = names.feature_names, .poi_names = names.poi_names},
                    scaling_) {
    if (const auto* kernel = std::get_if<KrigingKernel>(&structure_)) {
      // The same kernel matrix fit_kriging_fixed builds for these rows.
      K_ = kriging_kernel_matrix(X, *kernel);
    }
    // Many iterations on large data may repay a one-off factorisation of
    // the noise kernel's draw side; the integrator decides from the curves'
    // count and the kernel's expected rank.
    if (curves >= kManyCurves) integrator_.use_low_rank_draws(curves);
  }

  /// One iteration: n row indices drawn from `rng`, the refit, and the PoD curve.
  [[nodiscard]] VectorXd step(Rng& rng, double threshold) const {
    const auto n = static_cast<std::size_t>(y_.size());
    std::vector<Index> idx(n);
    std::vector<int> count(n, 0);
    for (auto& i : idx) {
      i = static_cast<Index>(uniform_index(rng, n));
      ++count[static_cast<std::size_t>(i)];
    }
    // Copies of a row share their residual and kernel weights: the noise
    // model and the Kriging system run on the distinct rows with counts.
    std::vector<Index> rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] > 0) rows.push_back(static_cast<Index>(i));
    }
    const auto u = static_cast<Index>(rows.size());
    VectorXd counts(u), yu(u);
    for (Index k = 0; k < u; ++k) {
      counts(k) = count[static_cast<std::size_t>(rows[static_cast<std::size_t>(k)])];
      yu(k) = y_(rows[static_cast<std::size_t>(k)]);
    }

    if (const int* degree = std::get_if<int>(&structure_)) {
      MatrixXd Xb(static_cast<Index>(n), X_.cols());
      VectorXd yb(static_cast<Index>(n));
      for (std::size_t r = 0; r < n; ++r) {
        Xb.row(static_cast<Index>(r)) = X_.row(idx[r]);
        yb(static_cast<Index>(r)) = y_(idx[r]);
      }
      // Every resample in the scaling of all the data: the integrator's
      // monomials were formed in it.
      const PolynomialFit fit = fit_polynomial(Xb, yb, *degree, &scaling_);
      MatrixXd Xu(u, X_.cols());
      for (Index k = 0; k < u; ++k) Xu.row(k) = X_.row(rows[static_cast<std::size_t>(k)]);
      const VectorXd residuals = scaled(yu - fit.predict(Xu), rows, counts);
      return integrator_.curve(rows, counts, residuals, {.polynomial = &fit}, threshold);
    }

    // Kriging with the kernel held fixed. The resample's system
    // (K_bb + alpha I) a = yc_b has duplicate rows; its posterior mean is
    // that of the distinct rows with (K_uu + alpha C^-1) v = yc_u, C the
    // counts, v_k the sum of a over the copies of row k.
    const double nd = static_cast<double>(n);
    const double prior = counts.dot(yu) / nd;
    const VectorXd yc = yu.array() - prior;
    // The fitted noise share of the kernel times the resample's own variance.
    const double alpha = std::get<KrigingKernel>(structure_).noise_ratio * counts.dot(yc.cwiseAbs2()) / nd;
    // Sized once per thread for all rows: a resample uses the leading block.
    KrigingBuffers& buf = kriging_buffers_.local();
    if (buf.kuu.rows() != K_.rows()) {
      buf.kuu.resize(K_.rows(), K_.cols());
      buf.factor.resize(K_.rows(), K_.cols());
    }
    auto Kuu = buf.kuu.topLeftCorner(u, u);
    for (Index b = 0; b < u; ++b) {
      const auto src = K_.col(rows[static_cast<std::size_t>(b)]);
      for (Index a = 0; a < u; ++a) Kuu(a, b) = src(rows[static_cast<std::size_t>(a)]);
    }
    const VectorXd inv_counts = counts.cwiseInverse();
    const double constant = std::get<KrigingKernel>(structure_).constant;
    double jitter = 0.0;
    for (int attempt = 0; attempt < kJitterAttempts; ++attempt) {
      auto A = buf.factor.topLeftCorner(u, u);
      A = Kuu;
      A.diagonal() += (alpha + jitter) * inv_counts;
      const Eigen::LLT<Eigen::Ref<MatrixXd>> llt(A);  // factorised in place
      if (llt.info() == Eigen::Success) {
        const VectorXd v = llt.solve(yc);
        const VectorXd residuals = scaled(yc - Kuu * v, rows, counts);
        return integrator_.curve(rows, counts, residuals,
                                 {.prior_mean = prior, .weights = std::span<const double>(v.data(), static_cast<std::size_t>(u))},
                                 threshold);
      }
      jitter = jitter == 0.0 ? 1e-10 * std::max(constant, 1e-300) : jitter * 100.0;
    }
    throw InvalidArgument("Kriging covariance matrix is not positive definite");
  }

  [[nodiscard]] VectorXd scaled(VectorXd residuals, const std::vector<Index>& rows, const VectorXd& counts) const {
    scale_by_leverage(residuals, rows, counts, leverage_);
    return residuals;
  }

 private:
  struct KrigingBuffers {
    MatrixXd kuu;     // kernel matrix of a resample's distinct rows
    MatrixXd factor;  // its regularised system, factorised in place
  };

  const MatrixXd& X_;
  const VectorXd& y_;
  ModelParams structure_;
  Leverage leverage_;
  InputScaling scaling_;
  MatrixXd K_;
  mutable tbb::enumerable_thread_specific<KrigingBuffers> kriging_buffers_;
  integration::detail::ResampleIntegrator integrator_;
};

// Leave-one-out bandwidth of the noise model on distinct rows that stand
// for counts[k] copies each: a row is left out with all of its copies (a
// copy would otherwise predict its twin exactly and pull the bandwidth to
// the lower end), and each row's error counts as often as the row. With
// unit counts this is optimise_bandwidth's objective.
double weighted_loo_bandwidth(const MatrixXd& Xu, const VectorXd& residuals, const VectorXd& counts) {
  const double R = largest_range(Xu);
  if (!(R > 0.0)) throw InvalidArgument("Cannot choose a bandwidth: every input column is constant (largest range 0)");
  const BandwidthOptions ratios{};
  const MatrixXd d2 = squared_distances(Xu, Xu);
  const VectorXd s = residuals.array().square();
  const VectorXd cs = counts.array() * s.array();
  const double total = counts.sum();
  MatrixXd W(d2.rows(), d2.cols());
  auto objective = [&](double h) {
    W = d2 * (-0.5 / (h * h));
    kernel_exp_inplace(W);
    W.diagonal().setZero();
    const VectorXd den = W * counts;
    const VectorXd num = W * cs;
    double sum = 0.0;
    for (Index i = 0; i < den.size(); ++i) {
      const double pred = num(i) / (den(i) == 0.0 ? 1e-10 : den(i));
      sum += counts(i) * (s(i) - pred) * (s(i) - pred);
    }
    return sum / total;
  };
  std::uintmax_t max_iter = 200;
  const double lo = ratios.min_ratio * R, hi = ratios.max_ratio * R;
  const auto [h, value] = boost::math::tools::brent_find_minima(objective, lo, hi, 27, max_iter);
  (void)value;
  return std::clamp(h, lo, hi);
}

// A bootstrap iteration that estimates more than the mean model afresh
// (BootstrapScheme): each iteration refits on its resample and integrates
// through the general engine, with its own bandwidth, distribution or
// draws when the scheme asks for them. Slower than Resampler, whose fixed
// operands these re-estimates would invalidate.
class SchemeResampler {
 public:
  SchemeResampler(const MatrixXd& X, const VectorXd& y, const MatrixXd& X_eval, const ModelParams& structure,
                  double bandwidth, const DistributionInfo& dist_info, const integration::NuisanceRanges& nuisance_ranges,
                  const BootstrapStepOptions& names, const BootstrapScheme& scheme, const Leverage& leverage)
      : X_(X), y_(y), X_eval_(X_eval), structure_(structure), leverage_(leverage),
        scaling_(std::holds_alternative<int>(structure_) ? input_scaling(X) : InputScaling{}),
        bandwidth_(bandwidth), dist_(dist_info), ranges_(nuisance_ranges), names_(names), scheme_(scheme) {
    if (scheme_.parametric) {
      // The fit on all rows that the new outcomes are drawn from.
      const MeanModel full = refit(X_, y_);
      fitted_ = full.predict(X_);
      sigma_ = predict_local_std(X_, y_ - fitted_, X_, bandwidth_);
    }
  }

  [[nodiscard]] VectorXd step(Rng& rng, double threshold) const {
    const Index n = y_.size();
    std::vector<Index> rows;
    VectorXd counts;
    MatrixXd Xb;  // the resample, copies included
    VectorXd yb;
    std::vector<Index> position;  // resample entry -> its distinct row's position in `rows`
    if (scheme_.parametric) {
      rows.resize(static_cast<std::size_t>(n));
      for (Index i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
      counts = VectorXd::Ones(n);
      Xb = X_;
      yb.resize(n);
      for (Index i = 0; i < n; ++i) yb(i) = fitted_(i) + sigma_(i) * draw_error(rng);
      position = rows;
    } else {
      std::vector<Index> idx(static_cast<std::size_t>(n));
      std::vector<int> count(static_cast<std::size_t>(n), 0);
      for (auto& i : idx) {
        i = static_cast<Index>(uniform_index(rng, static_cast<std::uint64_t>(n)));
        ++count[static_cast<std::size_t>(i)];
      }
      std::vector<Index> where(static_cast<std::size_t>(n), -1);
      for (Index i = 0; i < n; ++i) {
        if (count[static_cast<std::size_t>(i)] > 0) {
          where[static_cast<std::size_t>(i)] = static_cast<Index>(rows.size());
          rows.push_back(i);
        }
      }
      counts.resize(static_cast<Index>(rows.size()));
      for (std::size_t k = 0; k < rows.size(); ++k) counts(static_cast<Index>(k)) = count[static_cast<std::size_t>(rows[k])];
      Xb.resize(n, X_.cols());
      yb.resize(n);
      position.resize(static_cast<std::size_t>(n));
      for (Index r = 0; r < n; ++r) {
        const Index i = idx[static_cast<std::size_t>(r)];
        Xb.row(r) = X_.row(i);
        yb(r) = y_(i);
        position[static_cast<std::size_t>(r)] = where[static_cast<std::size_t>(i)];
      }
    }
    const auto u = static_cast<Index>(rows.size());
    MatrixXd Xu(u, X_.cols());
    VectorXd yu(u);
    for (Index k = 0; k < u; ++k) {
      Xu.row(k) = X_.row(rows[static_cast<std::size_t>(k)]);
      yu(k) = scheme_.parametric ? yb(k) : y_(rows[static_cast<std::size_t>(k)]);
    }
    const MeanModel model = refit(Xb, yb);
    VectorXd residuals = yu - model.predict(Xu);
    scale_by_leverage(residuals, rows, counts, leverage_);
    const double h = scheme_.refit_bandwidth ? weighted_loo_bandwidth(Xu, residuals, counts) : bandwidth_;
    DistributionInfo dist = dist_;
    if (scheme_.refit_distribution) {
      VectorXd rb(n);
      for (Index r = 0; r < n; ++r) rb(r) = residuals(position[static_cast<std::size_t>(r)]);
      dist = infer_best_distribution(rb, Xb, h);
    }
    const std::uint64_t draw_seed = scheme_.fresh_draws ? rng() : kDefaultSeed;
    const double t[1] = {threshold};
    VectorXd mean;
    return integration::detail::integrate_weighted(
               X_eval_, ranges_, model, Xu, residuals, counts, h, dist, t,
               {.n_mc_samples = kBootstrapDraws, .feature_names = names_.feature_names, .poi_names = names_.poi_names,
                .draw_seed = draw_seed},
               mean)
        .col(0);
  }

 private:
  [[nodiscard]] MeanModel refit(const MatrixXd& X, const VectorXd& y) const {
    if (const int* degree = std::get_if<int>(&structure_)) return MeanModel(fit_polynomial(X, y, *degree, &scaling_));
    const auto& kernel = std::get<KrigingKernel>(structure_);
    return MeanModel(fit_kriging_fixed(X, y, kernel, kriging_alpha(y, kernel.noise_ratio)));
  }

  [[nodiscard]] double draw_error(Rng& rng) const {
    double p = uniform01(rng);
    while (p == 0.0) p = uniform01(rng);  // the quantile of 0 is -inf
    return quantile(dist_, p);
  }

  const MatrixXd& X_;
  const VectorXd& y_;
  const MatrixXd& X_eval_;
  ModelParams structure_;
  Leverage leverage_;
  InputScaling scaling_;
  double bandwidth_;
  DistributionInfo dist_;
  const integration::NuisanceRanges& ranges_;
  BootstrapStepOptions names_;
  BootstrapScheme scheme_;
  VectorXd fitted_, sigma_;
};

}  // namespace

Rng item_stream(std::uint64_t seed, std::uint64_t index) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32)};
  return Rng(seq);
}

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
  const Resampler resampler(X_2d, y, X_eval, model_type, model_params, bandwidth, dist_info, nuisance_ranges, options);
  return resampler.step(rng, threshold);
}

Eigen::MatrixXd bootstrap_pod_curves(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::MatrixXd& X_eval,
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

  if (!options.leverage.empty() && (options.leverage.h.size() != y.size() || options.leverage.q.size() != y.size())) {
    throw InvalidArgument(fmt::format("The leverage needs one value per data row (rows {}, values {})", y.size(),
                                      options.leverage.h.size()));
  }
  if (n < 1) {
    throw InvalidArgument(fmt::format("Bootstrap needs n_samples rows of X and y (n_samples {}, rows {}, outcomes {})", n,
                                      X.rows(), y.size()));
  }
  // Built once: every iteration reuses its kernel factors. The set-up is
  // parallel too, so it runs where the iterations do (within the workers).
  std::optional<Resampler> resampler;
  std::optional<SchemeResampler> scheme_resampler;
  auto build = [&] {
    if (options.scheme.is_default()) {
      resampler.emplace(X, y, X_eval, model_type, model_params, bandwidth, dist_info, options.nuisance_ranges,
                        step_options, B, options.leverage);
    } else {
      scheme_resampler.emplace(X, y, X_eval, checked_structure(model_type, model_params), bandwidth, dist_info,
                               options.nuisance_ranges, step_options, options.scheme, options.leverage);
    }
  };
  auto iteration = [&](std::size_t b) {
    if (options.cancel && options.cancel->load()) throw Error("Bootstrap cancelled");
    // Unseeded: a fresh stream per iteration, so iterations are independent.
    Rng rng = options.seed ? item_stream(*options.seed, b) : Rng(fresh_seed());
    curves.row(static_cast<Eigen::Index>(b)) =
        (resampler ? resampler->step(rng, threshold) : scheme_resampler->step(rng, threshold)).transpose();
    report();
  };

  if (workers == 1 && options.seed) {
    // A seeded run on one worker (the coverage check runs many at once):
    // plainly in the caller, without an arena of its own.
    build();
    for (std::size_t b = 0; b < B; ++b) iteration(b);
  } else {
    // One worker: an arena of one slot, so everything runs on the calling thread.
    tbb::task_arena arena(workers);
    arena.execute([&] {
      build();
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, B, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t b = r.begin(); b < r.end(); ++b) iteration(b);
      });
    });
  }
  return curves;
}

Eigen::VectorXd curve_percentile(const Eigen::MatrixXd& curves, double p) {
  Eigen::VectorXd out(curves.cols());
  std::vector<double> column(static_cast<std::size_t>(curves.rows()));
  const double ps[1] = {p};
  for (Eigen::Index g = 0; g < curves.cols(); ++g) {
    for (Eigen::Index b = 0; b < curves.rows(); ++b) column[static_cast<std::size_t>(b)] = curves(b, g);
    out(g) = stats::percentiles(column, ps)[0];
  }
  return out;
}

PodBounds bootstrap_pod_ci(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::MatrixXd& X_eval,
                           double threshold, const std::string& model_type, const ModelParams& model_params,
                           double bandwidth, const DistributionInfo& dist_info, const BootstrapOptions& options) {
  const Eigen::MatrixXd curves =
      bootstrap_pod_curves(X, y, X_eval, threshold, model_type, model_params, bandwidth, dist_info, options);
  const auto B = static_cast<std::size_t>(curves.rows());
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
