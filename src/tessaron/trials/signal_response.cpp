/*
 * Fits the signal-response model with censoring and turns the fit into PoD and false-call results.
 * prepare validates and transforms the rows and marks each one as measured or censored.
 * fit_signal_response starts from least squares on the measured rows and, when any row is
 * censored, maximises the censored normal likelihood by Newton steps in the reparametrised form,
 * then derives the covariance of (β0, β1, τ). signal_response_pod maps a fit and a threshold to a
 * probit PodModel. fit_noise and false_call_rate give the false-call probability, and the
 * trade-off functions repeat both over a range of thresholds; fit and noise must share the ylog
 * scale.
 */
#include "tessaron/trials/signal_response.hpp"

#include <fmt/format.h>
#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/trials/detail.hpp"

namespace tessaron::trials {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLogSqrt2Pi = 0.91893853320467274178;
constexpr int kMaxNewton = 200;

// Transformed data: x = a'; y = â' of uncensored rows; s = 0 for an
// uncensored row, +1 left-censored, −1 right-censored.
struct Prepared {
  // y stays 0 for censored rows. left and right are on the analysis scale and infinite when
  // absent.
  VectorXd x, y;
  std::vector<std::int8_t> s;
  double left = -std::numeric_limits<double>::infinity();
  double right = std::numeric_limits<double>::infinity();
  int n_left = 0, n_right = 0;
};

// Floor and saturation are compared with the raw signals and then stored transformed. A row is
// tested against the floor first, so one at both limits is left-censored. A censored signal is
// never logged, so with ylog it may be zero or negative, while measured signals must be positive.
Prepared prepare(const VectorXd& size, const VectorXd& signal, const SignalResponseOptions& o) {
  if (size.size() != signal.size()) {
    throw InvalidArgument(
        fmt::format("Sizes and signals must have the same length (got {} and {}).", size.size(), signal.size()));
  }
  detail::require_finite(size, "size");
  detail::require_finite(signal, "signal");
  // Only checked when both limits are set; equal limits are rejected too.
  if (o.left && o.right && !(*o.left < *o.right)) {
    throw InvalidArgument(fmt::format("The recording floor ({}) must lie below the saturation level ({}).",
                                      repr(*o.left), repr(*o.right)));
  }
  Prepared p;
  const auto n = size.size();
  p.x.resize(n);
  p.y.setZero(n);
  p.s.assign(static_cast<std::size_t>(n), 0);
  if (o.left) p.left = o.ylog ? detail::checked_log(*o.left, "recording floor", "ylog") : *o.left;
  if (o.right) p.right = o.ylog ? detail::checked_log(*o.right, "saturation level", "ylog") : *o.right;
  for (Eigen::Index i = 0; i < n; ++i) {
    p.x(i) = o.xlog ? detail::checked_log(size(i), "sizes", "xlog") : size(i);
    auto& s = p.s[static_cast<std::size_t>(i)];
    if (o.left && signal(i) <= *o.left) {
      s = 1;
      ++p.n_left;
    } else if (o.right && signal(i) >= *o.right) {
      s = -1;
      ++p.n_right;
    } else {
      // A censored signal only says where it lies, so only measured ones are transformed.
      p.y(i) = o.ylog ? detail::checked_log(signal(i), "signals", "ylog") : signal(i);
    }
  }
  return p;
}

// The log-likelihood in Olsen's parameters p = (γ0, γ1, θ) = (β0/τ, β1/τ, 1/τ),
// where it is concave, with its gradient and Hessian.
double olsen_log_likelihood(const Prepared& d, const Vector3d& p, Vector3d* g, Matrix3d* H) {
  // For a measured row the density of y in this form is θ·φ(θy − γ0 − γ1x), which gives log θ −
  // r²/2 − ln√(2π).
  const double g0 = p(0), g1 = p(1), th = p(2);
  const double log_th = std::log(th);
  double ll = 0.0;
  Vector3d grad = Vector3d::Zero();
  Matrix3d hess = Matrix3d::Zero();
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    const double x = d.x(i);
    const auto s = d.s[static_cast<std::size_t>(i)];
    if (s == 0) {
      const double y = d.y(i);
      const double r = th * y - g0 - g1 * x;
      ll += log_th - 0.5 * r * r - kLogSqrt2Pi;
      if (g) grad += Vector3d(r, r * x, 1.0 / th - r * y);
      if (H) {
        hess(0, 0) -= 1.0;
        hess(0, 1) -= x;
        hess(1, 1) -= x * x;
        hess(0, 2) += y;
        hess(1, 2) += x * y;
        hess(2, 2) -= 1.0 / (th * th) + y * y;
      }
    } else {
      const double c = s > 0 ? d.left : d.right;
      // For a left-censored row Φ(u) = P(y ≤ c). The sign flip turns this into P(y ≥ c) for a
      // right-censored row.
      const double u = s * (th * c - g0 - g1 * x);
      const detail::LogTerm t = detail::log_normal_cdf(u);
      ll += t.value;
      // du is the derivative of u in (γ0, γ1, θ); t.d1 and t.d2 scale du and du·duᵀ as the chain
      // rule for a function of u.
      const Vector3d du = static_cast<double>(s) * Vector3d(-1.0, -x, c);
      if (g) grad += t.d1 * du;
      // Only the upper triangle is accumulated, by both branches; the return mirrors it into a
      // full matrix.
      if (H) hess.selfadjointView<Eigen::Upper>().rankUpdate(du, t.d2);
    }
  }
  if (g) *g = grad;
  if (H) *H = hess.selfadjointView<Eigen::Upper>();
  return ll;
}

// Least squares of the uncensored rows: (β0, β1, Σe², count).
struct Ols {
  double beta0 = 0.0, beta1 = 0.0, sse = 0.0;
  int n = 0;
};

// Centred sums avoid the cancellation of raw totals. The method needs at least one measured row
// and two distinct measured sizes, which fit_signal_response checks before calling it.
Ols uncensored_ols(const Prepared& d) {
  Ols o;
  double mx = 0.0, my = 0.0;
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    if (d.s[static_cast<std::size_t>(i)] != 0) continue;
    ++o.n;
    mx += d.x(i);
    my += d.y(i);
  }
  mx /= o.n;
  my /= o.n;
  double sxx = 0.0, sxy = 0.0;
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    if (d.s[static_cast<std::size_t>(i)] != 0) continue;
    sxx += (d.x(i) - mx) * (d.x(i) - mx);
    sxy += (d.x(i) - mx) * (d.y(i) - my);
  }
  o.beta1 = sxy / sxx;
  o.beta0 = my - o.beta1 * mx;
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    if (d.s[static_cast<std::size_t>(i)] != 0) continue;
    const double e = d.y(i) - o.beta0 - o.beta1 * d.x(i);
    o.sse += e * e;
  }
  return o;
}

// Root mean square deviation of the measured signals from their mean.
double measured_spread(const Prepared& d) {
  double sum = 0.0, sum2 = 0.0;
  int n = 0;
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    if (d.s[static_cast<std::size_t>(i)] != 0) continue;
    sum += d.y(i);
    ++n;
  }
  // Divides by n, not n − 1; the result serves only as the scale of the zero-scatter test.
  const double mean = sum / n;
  for (Eigen::Index i = 0; i < d.x.size(); ++i) {
    if (d.s[static_cast<std::size_t>(i)] == 0) sum2 += (d.y(i) - mean) * (d.y(i) - mean);
  }
  return std::sqrt(sum2 / n);
}

[[noreturn]] void throw_zero_scatter() {
  throw ValidationError(
      "The measured signals lie exactly on a line: the scatter τ is zero and the signal-response fit does not exist.");
}

// Covariance of (β0, β1, τ) from the Olsen Hessian at the optimum: the
// gradient vanishes there, so the observed information transforms with the
// Jacobian alone.
Matrix3d beta_covariance(const Prepared& d, const Vector3d& p) {
  // G is the Jacobian of (β0, β1, τ) = (γ0/θ, γ1/θ, 1/θ); for example, ∂β0/∂θ = −γ0/θ². Inverting
  // −H gives the covariance in (γ0, γ1, θ).
  Matrix3d H;
  (void)olsen_log_likelihood(d, p, nullptr, &H);
  const Matrix3d cov_p = (-H).inverse();
  const double th = p(2);
  Matrix3d G;
  G << 1.0 / th, 0.0, -p(0) / (th * th),  //
      0.0, 1.0 / th, -p(1) / (th * th),   //
      0.0, 0.0, -1.0 / (th * th);
  const Matrix3d cov = G * cov_p * G.transpose();
  return 0.5 * (cov + cov.transpose());  // symmetric to the last bit
}

}  // namespace

// Evaluates at θ = (β0, β1, τ) by mapping to the concave form and maps the gradient back by the
// chain rule. Each parameter of that form is something over τ, so ∂ℓ/∂τ = −(gγ0·β0 + gγ1·β1 +
// gθ)/τ². prepare runs on every call.
double signal_response_log_likelihood(const VectorXd& size, const VectorXd& signal,
                                      const SignalResponseOptions& options, const Vector3d& theta, Vector3d* gradient) {
  if (!(theta(2) > 0.0)) {
    throw InvalidArgument(fmt::format("The scatter τ must be positive, got {}.", repr(theta(2))));
  }
  const Prepared d = prepare(size, signal, options);
  const double tau = theta(2);
  const Vector3d p(theta(0) / tau, theta(1) / tau, 1.0 / tau);
  Vector3d gp;
  const double ll = olsen_log_likelihood(d, p, gradient ? &gp : nullptr, nullptr);
  if (gradient) {
    const double t2 = tau * tau;
    *gradient = Vector3d(gp(0) / tau, gp(1) / tau, -(gp(0) * theta(0) + gp(1) * theta(1) + gp(2)) / t2);
  }
  return ll;
}

SignalResponseFit fit_signal_response(const VectorXd& size, const VectorXd& signal,
                                      const SignalResponseOptions& options) {
  const Prepared d = prepare(size, signal, options);
  const int n = static_cast<int>(d.x.size());
  const int n_measured = n - d.n_left - d.n_right;
  // n_measured counts the rows that are neither left- nor right-censored.
  if (n_measured < 3) {
    throw ValidationError(
        fmt::format("Signal response needs at least 3 uncensored rows, got {} ({} left-censored, {} right-censored).",
                    n_measured, d.n_left, d.n_right));
  }
  {
    // The starting least squares divides by the spread of measured sizes, so that spread must be
    // non-zero even when censored rows have other sizes.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (Eigen::Index i = 0; i < d.x.size(); ++i) {
      if (d.s[static_cast<std::size_t>(i)] != 0) continue;
      lo = std::min(lo, d.x(i));
      hi = std::max(hi, d.x(i));
    }
    if (!(lo < hi)) {
      throw ValidationError("The uncensored rows all have the same size: the slope of the signal cannot be estimated.");
    }
  }

  SignalResponseFit fit;
  fit.options = options;
  fit.n = n;
  fit.n_left = d.n_left;
  fit.n_right = d.n_right;
  const Ols ols = uncensored_ols(d);
  Vector3d p;
  // With no censoring the maximum-likelihood fit is the least-squares line with τ² = SSE/n, so no
  // iteration runs and fit.iterations is not set here.
  if (d.n_left + d.n_right == 0) {
    const double tau = std::sqrt(ols.sse / n);
    if (!(tau > 1e-6 * measured_spread(d))) throw_zero_scatter();
    p = Vector3d(ols.beta0 / tau, ols.beta1 / tau, 1.0 / tau);
    // For example, SSE = 8 with n = 10 gives τ = √0.8 ≈ 0.894 and an unbiased value of 1.0.
    fit.tau_unbiased = std::sqrt(ols.sse / (n - 2));
  } else {
    // Newton in Olsen's parameters from the line of the measured rows; the
    // log-likelihood is concave there, so halving the step until it rises
    // is enough to converge.
    double tau0 = std::sqrt(ols.sse / ols.n);
    // Zero scatter would divide by zero, so τ0 = 1 starts the search anyway and the zero-scatter
    // test after the loop decides.
    if (!(tau0 > 0.0)) tau0 = 1.0;
    p = Vector3d(ols.beta0 / tau0, ols.beta1 / tau0, 1.0 / tau0);
    Vector3d g;
    Matrix3d H;
    double ll = olsen_log_likelihood(d, p, &g, &H);
    bool converged = false;
    for (int it = 0; it < kMaxNewton && !converged; ++it) {
      fit.iterations = it + 1;
      const Eigen::LDLT<Matrix3d> ldlt(-H);
      // When −H is not positive definite the step falls back to the gradient, which still raises ℓ
      // for a small enough multiple.
      Vector3d step = ldlt.info() == Eigen::Success && ldlt.isPositive() ? Vector3d(ldlt.solve(g)) : g;
      // For a Newton step this is gᵀ(−H)⁻¹g.
      const double decrement = g.dot(step);
      // Twice the rise a full step promises: below 1e-12 one last full step
      // lands within rounding of the optimum.
      if (decrement < 1e-12) {
        const Vector3d q = p + step;
        if (q(2) > 0.0 && olsen_log_likelihood(d, q, nullptr, nullptr) >= ll - 1e-12) p = q;
        converged = true;
        break;
      }
      double t = 1.0;
      bool moved = false;
      // Up to 60 halvings. A trial with θ <= 0 is skipped because log θ is undefined there, and a
      // non-finite value is rejected.
      for (int h = 0; h < 60 && !moved; ++h, t *= 0.5) {
        const Vector3d q = p + t * step;
        if (!(q(2) > 0.0)) continue;
        const double ll_q = olsen_log_likelihood(d, q, nullptr, nullptr);
        if (std::isfinite(ll_q) && ll_q >= ll) {
          p = q;
          moved = true;
        }
      }
      // If no halving raises ℓ the loop stops with converged false, so the fit throws below unless
      // the zero-scatter test throws first.
      if (!moved) break;
      ll = olsen_log_likelihood(d, p, &g, &H);
    }
    // Measured rows on an exact line that the censored rows agree with send
    // 1/τ to infinity, and the iteration stops where rounding ends its
    // progress: a scatter below 10⁻⁶ of the measured signals' spread is
    // taken for zero.
    if (!(1.0 / p(2) > 1e-6 * measured_spread(d))) throw_zero_scatter();
    if (!converged) throw ValidationError("The signal-response fit did not converge.");
    // tau_unbiased exists only for the uncensored case.
    fit.tau_unbiased = kNaN;
  }
  fit.beta0 = p(0) / p(2);
  fit.beta1 = p(1) / p(2);
  fit.tau = 1.0 / p(2);
  // Recomputed at the final p for both branches.
  fit.log_likelihood = olsen_log_likelihood(d, p, nullptr, nullptr);
  fit.covariance = beta_covariance(d, p);
  return fit;
}

// PoD(a) = P(β0 + β1a' + ε > d') = Φ((a' − μ)/σ) with μ = (d' − β0)/β1 and σ = τ/β1, so the link
// is probit. For example, β0 = 1, β1 = 2, τ = 0.5 and d' = 3 give μ = 1 and σ = 0.25.
PodModel signal_response_pod(const SignalResponseFit& fit, double decision) {
  const auto& o = fit.options;
  if (!std::isfinite(decision)) {
    throw InvalidArgument(fmt::format("The decision threshold must be a finite number, got {}.", repr(decision)));
  }
  // A threshold equal to the floor or the saturation level is accepted.
  if (o.left && decision < *o.left) {
    throw InvalidArgument(
        fmt::format("The decision threshold ({}) lies below the recording floor ({}).", repr(decision), repr(*o.left)));
  }
  if (o.right && decision > *o.right) {
    throw InvalidArgument(fmt::format("The decision threshold ({}) lies above the saturation level ({}).",
                                      repr(decision), repr(*o.right)));
  }
  const double d = o.ylog ? detail::checked_log(decision, "decision threshold", "ylog") : decision;
  if (!(fit.beta1 > 0.0)) {
    throw ValidationError(fmt::format(
        "The fitted slope ({}) is not positive: the signal does not grow with size, so no PoD curve exists.",
        format_number(fit.beta1, ".4g")));
  }
  PodModel m;
  m.link = Link::probit;
  m.xlog = o.xlog;
  m.mu = (d - fit.beta0) / fit.beta1;
  m.sigma = fit.tau / fit.beta1;
  Eigen::Matrix<double, 2, 3> J;
  // J is the Jacobian of (μ, σ) in (β0, β1, τ); for example, ∂μ/∂β1 = −μ/β1. It carries the fit's
  // covariance over by the delta method.
  J << -1.0 / fit.beta1, -m.mu / fit.beta1, 0.0,  //
      0.0, -m.sigma / fit.beta1, 1.0 / fit.beta1;
  m.covariance = J * fit.covariance * J.transpose();
  return m;
}

NoiseFit fit_noise(const VectorXd& noise, bool ylog) {
  if (noise.size() < 2) {
    throw InvalidArgument(fmt::format("The noise fit needs at least 2 values, got {}.", noise.size()));
  }
  detail::require_finite(noise, "noise signal");
  VectorXd v(noise.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    v(i) = ylog ? detail::checked_log(noise(i), "noise signals", "ylog") : noise(i);
  }
  NoiseFit f;
  f.n = static_cast<int>(v.size());
  f.ylog = ylog;
  f.mean = v.mean();
  // Divides by n, as a maximum-likelihood estimate.
  f.sd = std::sqrt((v.array() - f.mean).square().sum() / f.n);
  if (!(f.sd > 0.0)) throw InvalidArgument("The noise signals are all equal: their scatter cannot be estimated.");
  return f;
}

FalseCallRate false_call_rate(const NoiseFit& noise, double decision, double confidence) {
  const double k = one_sided_z(confidence);
  const double d = noise.ylog ? detail::checked_log(decision, "decision threshold", "ylog") : decision;
  // P(noise > d) = Φ((mean − d)/sd); for example, mean 0, sd 1 and d = 2 give Φ(−2) ≈ 0.0228.
  const double w = (noise.mean - d) / noise.sd;
  // se of w by the delta method for the estimated mean and sd, Var ≈ (1 + w²/2)/n. k and se are
  // non-negative, so the upper bound is never below pfp.
  const double se = std::sqrt((1.0 + 0.5 * w * w) / noise.n);
  return {link_cdf(Link::probit, w), link_cdf(Link::probit, w + k * se)};
}

namespace {

void check_same_scale(const SignalResponseFit& fit, const NoiseFit& noise) {
  if (fit.options.ylog != noise.ylog) {
    throw InvalidArgument("The noise fit and the signal-response fit must share the signal scale (ylog).");
  }
}

}  // namespace

std::vector<TradeoffRow> false_call_tradeoff(const SignalResponseFit& fit, const NoiseFit& noise,
                                             const VectorXd& decisions, double confidence) {
  check_same_scale(fit, noise);
  std::vector<TradeoffRow> rows;
  // signal_response_pod throws for a threshold outside the floor–saturation range or for a
  // non-positive slope, which aborts the whole table.
  for (double dec : decisions) {
    const PodModel m = signal_response_pod(fit, dec);
    const PodPoints pts = wald_pod_points(m, confidence);
    const FalseCallRate fc = false_call_rate(noise, dec, confidence);
    rows.push_back({dec, fc.pfp, fc.pfp_upper, pts.a50, pts.a90, pts.a90_95});
  }
  return rows;
}

// Spans from the noise mean to 4 sd above it on the analysis scale, clipped to the limits, and
// adds the chosen decision. For example, mean 1, sd 0.5, no limits and n = 5 give 1, 1.5, 2, 2.5,
// 3. The result is sorted with exact duplicates removed.
VectorXd tradeoff_decisions(const SignalResponseFit& fit, const NoiseFit& noise, double decision, int n) {
  if (n < 2) throw InvalidArgument(fmt::format("The trade-off needs at least 2 thresholds, got {}.", n));
  check_same_scale(fit, noise);
  const auto& o = fit.options;
  const bool ylog = o.ylog;
  auto prime = [&](double v) { return ylog ? std::log(v) : v; };
  double lo = noise.mean, hi = noise.mean + 4.0 * noise.sd;
  if (o.left) lo = std::max(lo, prime(*o.left));
  if (o.right) hi = std::min(hi, prime(*o.right));
  std::vector<double> out{decision};
  // When clipping leaves an empty range, only the chosen decision is returned.
  if (lo < hi) {
    for (int i = 0; i < n; ++i) {
      const double t = lo + (hi - lo) * i / (n - 1);
      out.push_back(ylog ? std::exp(t) : t);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // exp(ln floor) may fall a rounding step below the floor itself.
  for (double& v : out) {
    if (o.left) v = std::max(v, *o.left);
    if (o.right) v = std::min(v, *o.right);
  }
  // Clamping can create new equal neighbours, so duplicates are removed again.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The Map views the vector, and returning it as a VectorXd copies the values before out is
  // destroyed.
  return Eigen::Map<const VectorXd>(out.data(), static_cast<Eigen::Index>(out.size()));
}

SignalResponseAnalysis analyse_signal_response(const VectorXd& size, const VectorXd& signal, double decision,
                                               const SignalResponseAnalysisOptions& options) {
  SignalResponseAnalysis r;
  r.fit = fit_signal_response(size, signal, options.fit);
  r.model = signal_response_pod(r.fit, decision);
  r.points = wald_pod_points(r.model, options.confidence);
  // The grid extends to a90/95 when that lies beyond the largest size, so the bound's crossing of
  // 0.9 appears on the curve.
  double hi = size.maxCoeff();
  if (std::isfinite(r.points.a90_95)) hi = std::max(hi, r.points.a90_95);
  r.curve = wald_pod_curve(r.model, size_grid(size.minCoeff(), hi, options.fit.xlog, options.grid_points),
                           options.confidence);
  return r;
}

}  // namespace tessaron::trials
