#include "tessaron/trials/hit_miss.hpp"

#include <fmt/format.h>
#include <Eigen/Dense>
#include <boost/math/tools/roots.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/trials/detail.hpp"

namespace tessaron::trials {
namespace {

using detail::LogTerm;
using Eigen::Matrix2d;
using Eigen::Vector2d;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxNewton = 200;

LogTerm reflect(LogTerm t) { return {t.value, -t.d1, t.d2}; }

// ln(1 − exp(−e^η)), the log of the complementary log-log F, and its
// derivatives; with t = e^η: d1 = t·e^(−t)/F, d2 = t·e^(−t)·(F − t)/F².
LogTerm cloglog_log_cdf(double eta) {
  if (eta > 700.0) return {0.0, 0.0, 0.0};
  if (eta < -700.0) return {eta, 1.0, 0.0};
  const double t = std::exp(eta);
  const double em = std::exp(-t);
  const double F = t < 0.5 ? -std::expm1(-t) : 1.0 - em;  // 1 − e^(−t) cancels only for small t
  // F − t cancels for small t: its series instead.
  const double diff = t < 1e-3 ? t * t * (-0.5 + t * (1.0 / 6.0 - t / 24.0)) : F - t;
  return {std::log(F), t * em / F, t * em * diff / (F * F)};
}

LogTerm logit_log_cdf(double eta) {
  const double F = link_cdf(Link::logit, eta);
  const double S = link_cdf(Link::logit, -eta);
  const double v = eta >= 0.0 ? -std::log1p(std::exp(-eta)) : eta - std::log1p(std::exp(eta));
  return {v, S, -F * S};
}

// ln F(η) and ln(1 − F(η)) with their first two derivatives in η.
LogTerm log_cdf(Link link, double eta) {
  switch (link) {
    case Link::logit:
      return logit_log_cdf(eta);
    case Link::probit:
      return detail::log_normal_cdf(eta);
    case Link::cloglog:
      return cloglog_log_cdf(eta);
    case Link::loglog: {
      const double t = std::exp(-eta);
      return {-t, t, -t};
    }
  }
  return {kNaN, kNaN, kNaN};
}

LogTerm log_sf(Link link, double eta) {
  switch (link) {
    case Link::logit:
      return reflect(logit_log_cdf(-eta));
    case Link::probit:
      return reflect(detail::log_normal_cdf(-eta));
    case Link::cloglog: {
      const double t = std::exp(eta);
      return {-t, -t, -t};
    }
    case Link::loglog:
      return reflect(cloglog_log_cdf(-eta));
  }
  return {kNaN, kNaN, kNaN};
}

struct Evaluation {
  double ll = 0.0;
  Vector2d g = Vector2d::Zero();
  Matrix2d H = Matrix2d::Zero();
};

// One row's term: ln F(η) for a hit, ln(1 − F(η)) for a miss. The logit
// has its own form: one exponential serves both, where the generic path
// needs three.
inline LogTerm row_term(Link link, double eta, bool hit) {
  if (link == Link::logit) {
    const double e = std::exp(-std::abs(eta));
    const double l = std::log1p(e);
    const double big = 1.0 / (1.0 + e), small = e * big;  // σ(|η|), σ(−|η|)
    const double F = eta >= 0.0 ? big : small, S = eta >= 0.0 ? small : big;
    if (hit) return {eta >= 0.0 ? -l : eta - l, S, -F * S};
    return {eta >= 0.0 ? -eta - l : -l, -F, -F * S};
  }
  return hit ? log_cdf(link, eta) : log_sf(link, eta);
}

template <bool kHessian>
Evaluation evaluate_rows(const HitMissFit& d, const Vector2d& theta) {
  Evaluation e;
  double ll = 0.0, g0 = 0.0, g1 = 0.0, h00 = 0.0, h01 = 0.0, h11 = 0.0;
  const Link link = d.options.link;
  const double* x = d.a_prime.data();
  const double* y = d.hit.data();
  const auto n = d.a_prime.size();
  for (Eigen::Index i = 0; i < n; ++i) {
    const LogTerm t = row_term(link, theta(0) + theta(1) * x[i], y[i] > 0.5);
    ll += t.value;
    g0 += t.d1;
    g1 += t.d1 * x[i];
    if constexpr (kHessian) {
      h00 += t.d2;
      h01 += t.d2 * x[i];
      h11 += t.d2 * x[i] * x[i];
    }
  }
  e.ll = ll;
  e.g << g0, g1;
  e.H << h00, h01, h01, h11;
  return e;
}

// The log-likelihood at θ = (β0, β1) with its gradient and Hessian.
Evaluation evaluate(const HitMissFit& d, const Vector2d& theta, bool hessian = true) {
  return hessian ? evaluate_rows<true>(d, theta) : evaluate_rows<false>(d, theta);
}

// The newton step (−H)⁻¹g, or the gradient where −H is not positive definite.
Vector2d newton_step(const Evaluation& e) {
  const Eigen::LDLT<Matrix2d> ldlt(-e.H);
  if (ldlt.info() == Eigen::Success && ldlt.isPositive() && (ldlt.vectorD().array() > 0.0).all()) {
    return ldlt.solve(e.g);
  }
  return e.g;
}

std::string size_text(double a_prime, bool xlog) { return format_number(xlog ? std::exp(a_prime) : a_prime, ".6g"); }

void check_separation(const HitMissFit& d) {
  const bool xlog = d.options.xlog;
  const double inf = std::numeric_limits<double>::infinity();
  double max_miss = -inf, min_miss = inf, max_hit = -inf, min_hit = inf;
  for (Eigen::Index i = 0; i < d.a_prime.size(); ++i) {
    const double x = d.a_prime(i);
    if (d.hit(i) > 0.5) {
      max_hit = std::max(max_hit, x);
      min_hit = std::min(min_hit, x);
    } else {
      max_miss = std::max(max_miss, x);
      min_miss = std::min(min_miss, x);
    }
  }
  if (max_miss <= min_hit) {
    throw ValidationError(fmt::format(
        "Hit/miss data are perfectly separated: every miss is at a size of at most {} and every hit at a size of at "
        "least {}, so the maximum-likelihood fit does not exist.",
        size_text(max_miss, xlog), size_text(min_hit, xlog)));
  }
  if (max_hit <= min_miss) {
    throw ValidationError(fmt::format(
        "Hit/miss data are perfectly separated: every hit is at a size of at most {} and every miss at a size of at "
        "least {}, so the maximum-likelihood fit does not exist.",
        size_text(max_hit, xlog), size_text(min_miss, xlog)));
  }
}

// Points of the likelihood-ratio set {θ : ℓ(θ) >= L}, which is convex since
// ℓ is concave. The point minimising c·θ lies on its boundary, where
// ℓ(θ) = L and ∇ℓ(θ)·w = 0 for w ⊥ c, with ∇ℓ pointing to larger c·θ:
// Newton's method on these two conditions, the residual scaled by the
// spread of the fit across c, with a bisection on the profile
// log-likelihood along c as the slow, sure way when it fails.
class BoundarySolver {
 public:
  BoundarySolver(const HitMissFit& fit, double confidence)
      : fit_(fit), theta_hat_(fit.beta0, fit.beta1), k_(one_sided_z(confidence)) {
    level_ = fit.log_likelihood - 0.5 * k_ * k_;
  }

  double k() const { return k_; }

  // The point of the set with the least c·θ; `start` is a nearby boundary
  // point, if known. None when the set is unbounded along −c.
  std::optional<Vector2d> min_point(Vector2d c, const std::optional<Vector2d>& start) {
    c.normalize();
    const Vector2d w(-c(1), c(0));
    const Matrix2d& V = fit_.covariance;
    const double sw = std::sqrt(w.dot(V * w));
    const double c_hat = c.dot(theta_hat_);
    Vector2d theta = start ? *start : wald_point(c);
    auto residual = [&](const Evaluation& e) { return Vector2d(e.ll - level_, e.g.dot(w) * sw); };
    Evaluation e = evaluate(fit_, theta);
    Vector2d F = residual(e);
    for (int it = 0; it < 60; ++it) {
      Matrix2d J;
      J.row(0) = e.g.transpose();
      J.row(1) = (e.H * w).transpose() * sw;
      const Vector2d step = J.partialPivLu().solve(-F);
      if (!step.allFinite()) break;
      // Newton's method converges quadratically: from a residual below 1e-6
      // (in log-likelihood units) the step lands within rounding, so it is
      // taken without another pass over the data. The far side of the set
      // meets the same two conditions; there ∇ℓ points the other way.
      if (std::abs(F(0)) < 1e-6 && std::abs(F(1)) < 1e-6) {
        const Vector2d found = theta + step;
        if (e.g.dot(c) > 0.0 && c.dot(found) < c_hat) return found;
        break;
      }
      double t = 1.0;
      bool moved = false;
      for (int h = 0; h < 40 && !moved; ++h, t *= 0.5) {
        const Vector2d q = theta + t * step;
        const Evaluation eq = evaluate(fit_, q);
        const Vector2d Fq = residual(eq);
        if (Fq.allFinite() && Fq.squaredNorm() < F.squaredNorm()) {
          theta = q;
          e = eq;
          F = Fq;
          moved = true;
        }
      }
      if (!moved) break;
    }
    return profile_point(c, w);
  }

  // The least η(x0) = β0 + β1·x0 over the set, starting from the line
  // through the last two points found (boundary points move smoothly with
  // x0), or from the last one. NaN when unbounded.
  double min_eta(double x0) {
    std::optional<Vector2d> start;
    if (history_ == 1) start = last_;
    if (history_ >= 2 && x0 != last_x_ && last_x_ != prev_x_) {
      start = last_ + (last_ - prev_) * ((x0 - last_x_) / (last_x_ - prev_x_));
    }
    const auto p = min_point(Vector2d(1.0, x0), start);
    if (!p) return kNaN;
    prev_ = last_;
    prev_x_ = last_x_;
    last_ = *p;
    last_x_ = x0;
    ++history_;
    return (*p)(0) + (*p)(1) * x0;
  }

 private:
  // Where the quadratic approximation of ℓ puts the point (c of length 1).
  Vector2d wald_point(const Vector2d& c) const {
    const Vector2d Vc = fit_.covariance * c;
    return theta_hat_ - k_ * Vc / std::sqrt(c.dot(Vc));
  }

  // max over t of ℓ(θ̂ + s·c + t·w), concave in t: Newton with halving from `t`.
  double profile(double s, const Vector2d& c, const Vector2d& w, double& t) const {
    auto at = [&](double tt) { return Vector2d(theta_hat_ + s * c + tt * w); };
    Evaluation e = evaluate(fit_, at(t));
    const double scale = std::sqrt(w.dot(fit_.covariance * w));
    for (int it = 0; it < kMaxNewton; ++it) {
      const double g = e.g.dot(w), h = w.dot(e.H * w);
      const double step = h < 0.0 ? -g / h : g * scale * scale;
      if (!(std::abs(step) > 1e-12 * scale)) break;
      double f = 1.0;
      bool moved = false;
      for (int k = 0; k < 60 && !moved; ++k, f *= 0.5) {
        const Evaluation eq = evaluate(fit_, at(t + f * step));
        if (std::isfinite(eq.ll) && eq.ll >= e.ll) {
          t += f * step;
          e = eq;
          moved = true;
        }
      }
      if (!moved) break;
    }
    return e.ll;
  }

  std::optional<Vector2d> profile_point(const Vector2d& c, const Vector2d& w) const {
    const double spread = std::sqrt(c.dot(fit_.covariance * c));
    double t = 0.0;
    double hi = 0.0, lo = -k_ * spread;
    int doublings = 0;
    for (; doublings < 60 && profile(lo, c, w, t) >= level_; ++doublings) {
      hi = lo;
      lo *= 2.0;
    }
    if (doublings == 60) return std::nullopt;
    for (int i = 0; i < 200 && hi - lo > 1e-12 * spread; ++i) {
      const double mid = 0.5 * (lo + hi);
      if (profile(mid, c, w, t) >= level_) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    (void)profile(hi, c, w, t);
    return Vector2d(theta_hat_ + hi * c + t * w);
  }

  const HitMissFit& fit_;
  Vector2d theta_hat_;
  Vector2d last_ = Vector2d::Zero(), prev_ = Vector2d::Zero();
  double last_x_ = 0.0, prev_x_ = 0.0;
  int history_ = 0;
  double k_ = 0.0;
  double level_ = 0.0;
};

}  // namespace

std::string_view bound_name(Bound bound) { return bound == Bound::lr ? "lr" : "wald"; }

Bound parse_bound(std::string_view name) {
  if (name == "lr") return Bound::lr;
  if (name == "wald") return Bound::wald;
  throw InvalidArgument(fmt::format("Unknown bound '{}': choose lr or wald.", std::string(name)));
}

HitMissFit fit_hit_miss(const VectorXd& size, const VectorXd& hit, const HitMissOptions& options) {
  if (size.size() != hit.size()) {
    throw InvalidArgument(
        fmt::format("Sizes and hit/miss values must have the same length (got {} and {}).", size.size(), hit.size()));
  }
  detail::require_finite(size, "size");
  HitMissFit f;
  f.options = options;
  f.n = static_cast<int>(size.size());
  f.a_prime.resize(size.size());
  f.hit.resize(size.size());
  for (Eigen::Index i = 0; i < size.size(); ++i) {
    if (!(hit(i) == 0.0 || hit(i) == 1.0)) {
      throw InvalidArgument(fmt::format("Hit/miss values must be 0 or 1: row {} has {}.", i + 1,
                                        std::isnan(hit(i)) ? std::string("no value") : repr(hit(i))));
    }
    f.hit(i) = hit(i);
    f.n_hits += hit(i) == 1.0 ? 1 : 0;
    f.a_prime(i) = options.xlog ? detail::checked_log(size(i), "sizes", "xlog") : size(i);
  }
  if (f.n_hits == 0 || f.n_hits == f.n) {
    throw ValidationError(fmt::format("Hit/miss data need both hits and misses: all {} rows are {}.", f.n,
                                      f.n_hits == 0 ? "misses" : "hits"));
  }
  if (!(f.a_prime.minCoeff() < f.a_prime.maxCoeff())) {
    throw ValidationError("Hit/miss data need at least two distinct sizes.");
  }
  check_separation(f);

  // From the flat line at the hit rate: the log-likelihood is concave, so
  // Newton's method with step halving converges from anywhere.
  Vector2d theta(link_quantile(options.link, static_cast<double>(f.n_hits) / f.n), 0.0);
  Evaluation e = evaluate(f, theta);
  bool converged = false;
  for (int it = 0; it < kMaxNewton; ++it) {
    f.iterations = it + 1;
    const Vector2d step = newton_step(e);
    const double decrement = e.g.dot(step);
    // The decrement is twice the rise a full step promises; below 1e-12 one
    // last full step lands within rounding of the optimum.
    if (decrement < 1e-12) {
      const Evaluation eq = evaluate(f, theta + step);
      if (std::isfinite(eq.ll) && eq.ll >= e.ll - 1e-12) {
        theta += step;
        e = eq;
      }
      converged = true;
      break;
    }
    double t = 1.0;
    bool moved = false;
    for (int h = 0; h < 60; ++h, t *= 0.5) {
      const Evaluation eq = evaluate(f, theta + t * step);
      if (std::isfinite(eq.ll) && eq.ll >= e.ll) {
        theta += t * step;
        e = eq;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  if (!converged) throw ValidationError("The hit/miss fit did not converge.");
  f.beta0 = theta(0);
  f.beta1 = theta(1);
  f.log_likelihood = e.ll;
  const Matrix2d cov = (-e.H).inverse();
  f.covariance = 0.5 * (cov + cov.transpose());
  return f;
}

double hit_miss_log_likelihood(const HitMissFit& fit, double beta0, double beta1) {
  return evaluate(fit, Vector2d(beta0, beta1), false).ll;
}

PodModel hit_miss_pod(const HitMissFit& fit) {
  if (!(fit.beta1 > 0.0)) {
    throw ValidationError(fmt::format(
        "The fitted slope ({}) is not positive: hits do not grow more likely with size, so no PoD curve exists.",
        format_number(fit.beta1, ".4g")));
  }
  PodModel m;
  m.link = fit.options.link;
  m.xlog = fit.options.xlog;
  m.mu = -fit.beta0 / fit.beta1;
  m.sigma = 1.0 / fit.beta1;
  Matrix2d J;
  J << -1.0 / fit.beta1, -m.mu / fit.beta1,  //
      0.0, -1.0 / (fit.beta1 * fit.beta1);
  m.covariance = J * fit.covariance * J.transpose();
  return m;
}

VectorXd lr_pod_lower(const HitMissFit& fit, const VectorXd& sizes, double confidence) {
  BoundarySolver solver(fit, confidence);
  VectorXd out(sizes.size());
  for (Eigen::Index i = 0; i < sizes.size(); ++i) {
    if (fit.options.xlog && !(sizes(i) > 0.0)) {
      out(i) = 0.0;
      continue;
    }
    const double x0 = fit.options.xlog ? std::log(sizes(i)) : sizes(i);
    out(i) = link_cdf(fit.options.link, solver.min_eta(x0));
  }
  return out;
}

double lr_a_p_upper(const HitMissFit& fit, double p, double confidence) {
  if (!(p > 0.0 && p < 1.0)) throw InvalidArgument(fmt::format("p must lie between 0 and 1, got {}.", repr(p)));
  BoundarySolver solver(fit, confidence);
  // A set holding slopes <= 0 holds curves that never reach p: no bound.
  const auto steepest_down = solver.min_point(Vector2d(0.0, 1.0), std::nullopt);
  if (!steepest_down || !((*steepest_down)(1) > 0.0)) return kNaN;
  // Otherwise the least η(x) over the set grows with x (at the rate of the
  // slope of its point), and the bound is where it reaches F⁻¹(p). It lies
  // above the estimate a'_p, where that least η is below F⁻¹(p).
  const double q = link_quantile(fit.options.link, p);
  const double a_hat = (q - fit.beta0) / fit.beta1;
  auto h = [&](double x) { return solver.min_eta(x) - q; };
  const double se =
      std::sqrt(fit.covariance(0, 0) + 2.0 * a_hat * fit.covariance(0, 1) + a_hat * a_hat * fit.covariance(1, 1)) /
      std::abs(fit.beta1);
  double lo = a_hat, hi = a_hat + solver.k() * se;
  double h_lo = h(lo), h_hi = h(hi);
  if (!(h_lo < 0.0)) return kNaN;
  for (int i = 0; i < 60 && std::isfinite(h_hi) && h_hi < 0.0; ++i) {
    lo = hi;
    h_lo = h_hi;
    hi = a_hat + (hi - a_hat) * 2.0;
    h_hi = h(hi);
  }
  if (!(h_hi >= 0.0)) return kNaN;
  boost::uintmax_t max_iter = 100;
  const auto [a, b] =
      boost::math::tools::toms748_solve(h, lo, hi, h_lo, h_hi, boost::math::tools::eps_tolerance<double>(48), max_iter);
  const double x = 0.5 * (a + b);
  return fit.options.xlog ? std::exp(x) : x;
}

HitMissAnalysis analyse_hit_miss(const VectorXd& size, const VectorXd& hit, const HitMissAnalysisOptions& options) {
  (void)one_sided_z(options.confidence);
  HitMissAnalysis r;
  r.bound = options.bound;
  r.fit = fit_hit_miss(size, hit, options.fit);
  r.model = hit_miss_pod(r.fit);
  const PodPoints wald = wald_pod_points(r.model, options.confidence);
  r.a50 = wald.a50;
  r.a90 = wald.a90;
  r.a90_95_wald = wald.a90_95;
  r.a90_95_lr = lr_a_p_upper(r.fit, 0.9, options.confidence);
  r.a90_95 = options.bound == Bound::lr ? r.a90_95_lr : r.a90_95_wald;
  double hi = size.maxCoeff();
  if (std::isfinite(r.a90_95)) hi = std::max(hi, r.a90_95);
  const VectorXd grid = size_grid(size.minCoeff(), hi, options.fit.xlog, options.grid_points);
  r.curve = wald_pod_curve(r.model, grid, options.confidence);
  if (options.bound == Bound::lr) r.curve.pod_lower = lr_pod_lower(r.fit, grid, options.confidence);
  return r;
}

}  // namespace tessaron::trials
