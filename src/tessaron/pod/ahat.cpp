/*
 * Fits the straight-line signal-response model, turns it into PoD curves, bootstraps bounds on
 * them, and plots it. Inputs optionally pass through natural logarithms, which refuse values that
 * are not positive. fit_transformed does least squares on the transformed pairs, and pod_at maps a
 * predicted mean, the threshold and τ to a probability through erfc. The bootstrap transforms once
 * into Prepared, then each iteration resamples pairs, refits and fills one column of a
 * grid-by-iteration matrix whose rows give the percentile bounds. Plotting works in transformed
 * units and exponentiates back when ylog is set.
 */
#include "tessaron/pod/ahat.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"

namespace tessaron::ahat {
namespace {

namespace fig = tessaron::figure;
using Eigen::VectorXd;

// A non-owning view over the vector's storage; it is valid only while `v` lives and is not
// resized.
std::span<const double> span_of(const VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

// ln of every value; `what` names them in the error for a value <= 0.
VectorXd logs(const VectorXd& v, const char* what, const char* flag) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    // Written as a negated comparison so NaN, for which every comparison is false, is refused
    // along with zero and negatives.
    if (!(v(i) > 0.0)) {
      throw InvalidArgument(fmt::format("Cannot take the logarithm of the {} ({}): {} is not positive.", what, flag,
                                        repr(v(i))));
    }
  }
  return v.array().log().matrix();
}

VectorXd transform_x(const VectorXd& X, bool xlog) { return xlog ? logs(X, "PoI values", "xlog") : X; }
VectorXd transform_y(const VectorXd& y, bool ylog) { return ylog ? logs(y, "signal values", "ylog") : y; }

double transform_threshold(double t, bool ylog) {
  if (!ylog) return t;
  // The negated test also refuses a NaN threshold.
  if (!(t > 0.0)) {
    throw InvalidArgument(fmt::format("Cannot take the logarithm of the threshold (ylog): {} is not positive.", repr(t)));
  }
  return std::log(t);
}

// Least squares on already transformed values (N >= 3 checked by callers).
LinearFit fit_transformed(std::span<const double> a, std::span<const double> s) {
  const auto n = static_cast<double>(a.size());
  double ma = 0.0, ms = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    ms += s[i];
  }
  ma /= n;
  ms /= n;
  double saa = 0.0, sas = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    saa += (a[i] - ma) * (a[i] - ma);
    sas += (a[i] - ma) * (s[i] - ms);
  }
  LinearFit fit;
  // All-equal a gives saa == 0, so slope 0 and the intercept falls to the mean of s. For example,
  // a = {2,2,2} and s = {1,2,3} give intercept 2, sse 2 and τ = sqrt(2/1) ≈ 1.414.
  fit.model.slope = saa > 0.0 ? sas / saa : 0.0;
  fit.model.intercept = ms - fit.model.slope * ma;
  double sse = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double e = s[i] - fit.model.predict(a[i]);
    sse += e * e;
  }
  // Dividing by n − 2 needs n >= 3, which check_pairs enforces. Resamples keep the original n, so
  // the divisor stays positive there too.
  fit.tau = std::sqrt(sse / (n - 2.0));
  return fit;
}

// 1 − Φ((t' − μ') / τ) = Φ((μ' − t') / τ) = erfc((t' − μ') / (τ√2)) / 2.
double pod_at(double mu, double t, double tau) {
  // With no scatter the normal CDF becomes a step, and this branch avoids dividing by zero.
  // Otherwise, for example, μ = 1, t = 0 and τ = 1 give erfc(−1/√2)/2 ≈ 0.841.
  if (tau == 0.0) return mu > t ? 1.0 : (mu < t ? 0.0 : 0.5);
  return 0.5 * std::erfc((t - mu) / (tau * M_SQRT2));
}

void check_pairs(const VectorXd& X, const VectorXd& y) {
  if (X.size() != y.size()) {
    throw InvalidArgument(fmt::format("X and y must have the same length (got {} and {}).", X.size(), y.size()));
  }
  if (X.size() < 3) {
    throw InvalidArgument(
        fmt::format("The linear model needs at least 3 points to estimate its scatter, got {}.", X.size()));
  }
}

// Transformed data, grid and threshold, shared by every iteration.
struct Prepared {
  VectorXd a, s, grid;
  double t = 0.0;
};

Prepared prepare(const VectorXd& X, const VectorXd& y, const VectorXd& X_eval, double threshold,
                 const LinearTransforms& tr) {
  // Only X and y are checked. An empty grid is allowed and yields an empty curve.
  check_pairs(X, y);
  return {transform_x(X, tr.xlog), transform_y(y, tr.ylog), transform_x(X_eval, tr.xlog),
          transform_threshold(threshold, tr.ylog)};
}

// `a` and `s` are caller-owned scratch buffers, so a chunk of iterations reuses one allocation.
// They are resized to n and fully overwritten on each call.
VectorXd resampled_pod(const Prepared& p, Rng& rng, std::vector<double>& a, std::vector<double>& s) {
  const auto n = static_cast<std::size_t>(p.a.size());
  a.resize(n);
  s.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Draws are independent, so a row can appear several times or not at all. A resample that
    // repeats a single row hits the zero-slope branch of fit_transformed.
    const auto k = static_cast<Eigen::Index>(uniform_index(rng, n));
    a[i] = p.a(k);
    s[i] = p.s(k);
  }
  const LinearFit fit = fit_transformed(a, s);
  VectorXd pod(p.grid.size());
  for (Eigen::Index g = 0; g < p.grid.size(); ++g) pod(g) = pod_at(fit.model.predict(p.grid(g)), p.t, fit.tau);
  return pod;
}

}  // namespace

LinearFit fit_linear_a_hat_model(const VectorXd& X, const VectorXd& y, const LinearTransforms& transforms) {
  check_pairs(X, y);
  const VectorXd a = transform_x(X, transforms.xlog);
  const VectorXd s = transform_y(y, transforms.ylog);
  return fit_transformed(span_of(a), span_of(s));
}

LinearCurves compute_linear_pod_curve(const VectorXd& X_eval, const LinearModel& model, double tau, double threshold,
                                      const LinearTransforms& transforms) {
  const VectorXd a = transform_x(X_eval, transforms.xlog);
  const double t = transform_threshold(threshold, transforms.ylog);
  LinearCurves out{VectorXd(a.size()), VectorXd(a.size())};
  for (Eigen::Index g = 0; g < a.size(); ++g) {
    const double mu = model.predict(a(g));
    out.pod(g) = pod_at(mu, t, tau);
    // Under ylog only the mean is exponentiated back to signal units. The PoD is already a
    // probability.
    out.mean(g) = transforms.ylog ? std::exp(mu) : mu;
  }
  return out;
}

VectorXd _single_linear_bootstrap_step(const VectorXd& X, const VectorXd& y, const VectorXd& X_eval, double threshold,
                                       const LinearTransforms& transforms, Rng& rng) {
  // Each call redoes the logarithms. bootstrap_linear_pod_ci builds Prepared once for all its
  // iterations.
  const Prepared p = prepare(X, y, X_eval, threshold, transforms);
  std::vector<double> a, s;
  return resampled_pod(p, rng, a, s);
}

pod::PodBounds bootstrap_linear_pod_ci(const VectorXd& X, const VectorXd& y, const VectorXd& X_eval, double threshold,
                                       const LinearBootstrapOptions& o) {
  // Checked before the worker count and the transforms, so a bad n_boot fails first.
  if (o.n_boot < 1) throw InvalidArgument(fmt::format("n_boot must be at least 1, got {}", o.n_boot));
  const int workers = pod::bootstrap_worker_count(o.n_jobs);
  // Logarithms are taken once, not in every iteration.
  const Prepared p = prepare(X, y, X_eval, threshold, {.xlog = o.xlog, .ylog = o.ylog});
  const auto B = static_cast<std::size_t>(o.n_boot);
  // Each iteration writes only its own column, so parallel iterations never write the same
  // entries.
  Eigen::MatrixXd curves(p.grid.size(), static_cast<Eigen::Index>(B));  // one column per iteration

  tbb::task_arena arena(workers);
  arena.execute([&] {
    // Grain 16 groups iterations into chunks that share one pair of scratch vectors.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, B, 16), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<double> a, s;
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        Rng rng;
        if (o.seed) {
          // The stream is seeded from both 32-bit halves of the seed and of b, as item_stream
          // does. Iteration b therefore draws the same numbers whichever thread or chunk runs it.
          std::seed_seq seq{static_cast<std::uint32_t>(*o.seed), static_cast<std::uint32_t>(*o.seed >> 32),
                            static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
          rng.seed(seq);
        } else {
          // Unseeded runs take a new seed for each iteration, so results differ between runs.
          rng.seed(fresh_seed());
        }
        curves.col(static_cast<Eigen::Index>(b)) = resampled_pod(p, rng, a, s);
      }
    });
  });

  pod::PodBounds bounds{VectorXd(p.grid.size()), VectorXd(p.grid.size())};
  // The 2.5th and 97.5th percentiles bound a central 95 % band at each grid point.
  const double ps[2] = {2.5, 97.5};
  std::vector<double> column(B);
  for (Eigen::Index g = 0; g < p.grid.size(); ++g) {
    // A grid point's values lie along a strided row of the column-major matrix, so they are copied
    // into a contiguous buffer for percentiles.
    for (std::size_t b = 0; b < B; ++b) column[b] = curves(g, static_cast<Eigen::Index>(b));
    const auto q = stats::percentiles(column, ps);
    bounds.lower(g) = q[0];
    bounds.upper(g) = q[1];
  }
  return bounds;
}

std::shared_ptr<figure::Axes> plot_linear_signal_model(const VectorXd& X, const VectorXd& y, const VectorXd& X_eval,
                                                       const LinearModel& model, double threshold, double tau,
                                                       const LinearSignalOptions& o) {
  // Only the lengths are checked. Nothing is fitted here, so fewer than 3 points is accepted.
  if (X.size() != y.size()) {
    throw InvalidArgument(fmt::format("X and y must have the same length (got {} and {}).", X.size(), y.size()));
  }
  std::shared_ptr<fig::Axes> ax;
  if (o.ax != nullptr) {
    // The aliasing shared_ptr constructor shares ownership of the axes' figure while pointing at
    // the axes, so the returned pointer keeps that figure alive.
    ax = {o.ax->figure_ptr(), o.ax};
  } else {
    auto figure = fig::Figure::create({.width = 8.0, .height = 6.0});
    ax = {figure, &figure->add_subplot()};
  }
  const VectorXd a = transform_x(X_eval, o.xlog);
  VectorXd mean(a.size()), upper(a.size()), lower(a.size());
  for (Eigen::Index g = 0; g < a.size(); ++g) {
    const double mu = model.predict(a(g));
    mean(g) = mu;
    // The band is ±2τ in transformed units. Under ylog it becomes multiplicative after exp: μ = 0
    // and τ = 0.5 draw from e⁻¹ ≈ 0.368 to e ≈ 2.718.
    upper(g) = mu + 2.0 * tau;
    lower(g) = mu - 2.0 * tau;
  }
  if (o.ylog) {
    mean = mean.array().exp().matrix();
    upper = upper.array().exp().matrix();
    lower = lower.array().exp().matrix();
  }

  // Data, grid and threshold are drawn untransformed, and the log axis scales below handle the
  // display.
  ax->scatter(span_of(X), span_of(y), {.color = "grey", .s = 20.0, .alpha = 0.5, .label = "Simulation Data"});
  ax->plot(span_of(X_eval), span_of(mean), {.color = "blue", .linewidth = 2.0, .label = "Mean Response"});
  ax->axhline(threshold, {.color = "red",
                          .linewidth = 1.5,
                          .linestyle = "--",
                          .label = fmt::format("Threshold ({})", format_number(threshold, ".2f"))});
  ax->plot(span_of(X_eval), span_of(upper), {.color = "blue", .linestyle = ":", .alpha = 0.6});
  ax->plot(span_of(X_eval), span_of(lower), {.color = "blue", .linestyle = ":", .alpha = 0.6});
  ax->fill_between(span_of(X_eval), span_of(lower), span_of(upper),
                   {.color = "blue", .alpha = 0.1, .label = "95% Prediction Interval (Constant SD)"});
  if (o.xlog) ax->set_xscale("log");
  if (o.ylog) ax->set_yscale("log");
  ax->set_xlabel(o.poi_name);
  ax->set_ylabel("Signal Response");
  // â and a as text: the figure engine typesets Unicode, not TeX.
  ax->set_title(fmt::format("Standard \u00e2 vs a Model ({})", o.poi_name));
  ax->legend({.loc = "lower right"});
  ax->minorticks_on();
  ax->grid({.which = "both", .linestyle = "--", .alpha = 0.3});
  return ax;
}

}  // namespace tessaron::ahat
