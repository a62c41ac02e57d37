/*
 * Evaluates and fits the six error families of the PoD model and tabulates their cumulative
 * distribution for fast batch use. Each public function maps the name to a Family index through
 * family_of, splits the parameter vector into (nu, loc, scale), checks it, and calls the
 * standard-member helpers at u = (x - loc) / scale. Normal and Laplace fits are closed-form,
 * Gumbel solves a one-dimensional profile equation, and logistic and Student's t maximise the
 * likelihood with nlopt's L-BFGS over log scale (and log nu). select_distribution_by_aic fits
 * every family in name order and keeps the lowest AIC; infer_best_distribution first divides the
 * residuals by the noise model's local standard deviation. FastCdf builds its cubic coefficient
 * table once in the constructor and only reads it afterwards.
 */
#include "tessaron/pod/distributions.hpp"

#include <boost/math/distributions/extreme_value.hpp>
#include <boost/math/distributions/laplace.hpp>
#include <boost/math/distributions/logistic.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/tools/roots.hpp>
#include <fmt/format.h>
#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

// The values equal the positions of kDistributionNames ("norm" 0 to "t" 5), so the index family_of
// returns is used directly as a Family; the two orders must change together.
enum Family { kNorm = 0, kGumbelR, kGumbelL, kLogistic, kLaplace, kStudentT };

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHalfLog2Pi = 0.91893853320467274178;

// Exact, case-sensitive comparison; any other spelling throws rather than falling back to a
// default family.
int family_of(std::string_view name) {
  for (int i = 0; i < 6; ++i) {
    if (kDistributionNames[i] == name) return i;
  }
  throw InvalidArgument(fmt::format("Unknown error distribution '{}'", name));
}

// Parameters split into (nu, loc, scale); nu is 0 for the two-parameter families.
struct Params {
  double nu = 0.0, loc = 0.0, scale = 1.0;
};

// Checks only the count: "t" takes (nu, loc, scale), the others (loc, scale). For example {"t",
// {4, 0, 1}} gives nu 4, loc 0, scale 1, while {"norm", {0, 1}} gives nu 0. Bad values are left to
// valid_params.
Params split_params(const DistributionInfo& dist, int family) {
  const std::size_t k = family == kStudentT ? 3 : 2;
  if (dist.params.size() != k) {
    throw InvalidArgument(fmt::format("Distribution '{}' takes {} parameters, got {}", dist.name, k, dist.params.size()));
  }
  if (family == kStudentT) return {dist.params[0], dist.params[1], dist.params[2]};
  return {0.0, dist.params[0], dist.params[1]};
}

// Log density of the standard member (loc 0, scale 1) at u.
double standard_log_pdf(int family, double nu, double u) {
  // The log density of the unit member; callers subtract log(scale) to get the density of the
  // scaled variable.
  switch (family) {
    case kNorm: return -0.5 * u * u - kHalfLog2Pi;
    case kGumbelR: return -(u + std::exp(-u));
    case kGumbelL: return u - std::exp(u);
    case kLogistic: {
      const double a = std::abs(u);  // the density is symmetric; this form never overflows
      return -a - 2.0 * std::log1p(std::exp(-a));
    }
    case kLaplace: return -M_LN2 - std::abs(u);
    default: {
      // log Gamma((nu+1)/2) - log Gamma(nu/2) through the ratio, which stays
      // accurate for large nu where the two log-gammas nearly cancel.
      const double log_ratio = -std::log(boost::math::tgamma_delta_ratio(0.5 * nu, 0.5));
      return log_ratio - 0.5 * std::log(nu * M_PI) - 0.5 * (nu + 1.0) * std::log1p(u * u / nu);
    }
  }
}

// Only the FastCdf constructor calls this; it supplies the slopes of the interpolation table. The
// left Gumbel is the right one reflected, so its density at u is the right one's at -u.
double standard_pdf(int family, double nu, double u) {
  switch (family) {
    case kNorm: return boost::math::pdf(boost::math::normal_distribution<double>(), u);
    case kGumbelR: return boost::math::pdf(boost::math::extreme_value_distribution<double>(), u);
    case kGumbelL: return boost::math::pdf(boost::math::extreme_value_distribution<double>(), -u);
    case kLogistic: return boost::math::pdf(boost::math::logistic_distribution<double>(), u);
    case kLaplace: return boost::math::pdf(boost::math::laplace_distribution<double>(), u);
    default: return boost::math::pdf(boost::math::students_t_distribution<double>(nu), u);
  }
}

double standard_cdf(int family, double nu, double u) {
  // These guards give the documented results (NaN stays NaN, +inf 1, -inf 0) before any family's
  // formula runs.
  if (std::isnan(u)) return kNaN;
  if (std::isinf(u)) return u > 0 ? 1.0 : 0.0;
  switch (family) {
    case kNorm: return boost::math::cdf(boost::math::normal_distribution<double>(), u);
    case kGumbelR: return boost::math::cdf(boost::math::extreme_value_distribution<double>(), u);
    case kGumbelL:
      // P(-X <= u) = P(X >= -u) for a right Gumbel X. Boost's complement gives this upper tail
      // directly instead of as 1 - cdf.
      return boost::math::cdf(boost::math::complement(boost::math::extreme_value_distribution<double>(), -u));
    case kLogistic: return boost::math::cdf(boost::math::logistic_distribution<double>(), u);
    case kLaplace: return boost::math::cdf(boost::math::laplace_distribution<double>(), u);
    default: return boost::math::cdf(boost::math::students_t_distribution<double>(nu), u);
  }
}

// Read functions return NaN when this fails, but fit_distribution and the FastCdf constructor
// throw.
bool valid_params(int family, const Params& p) {
  return std::isfinite(p.loc) && std::isfinite(p.scale) && p.scale > 0.0 &&
         (family != kStudentT || (std::isfinite(p.nu) && p.nu > 0.0));
}

// ---- maximum-likelihood fits -------------------------------------------

void require_fittable(std::span<const double> z) {
  // Runs before every fit. With zero spread the normal std and the Laplace mean deviation would
  // both be 0, which is not a valid scale.
  if (z.size() < 2) throw InvalidArgument("At least two values are needed to fit a distribution");
  for (double v : z) {
    if (!std::isfinite(v)) throw InvalidArgument("Cannot fit a distribution to values that are not finite numbers");
  }
  const auto [mn, mx] = std::minmax_element(z.begin(), z.end());
  if (*mn == *mx) throw InvalidArgument("Cannot fit a distribution to values without spread");
}

DistributionInfo fit_norm(std::span<const double> z) {
  // Maximum likelihood uses the population standard deviation (divisor n), not the n - 1 sample
  // form.
  return {"norm", {stats::mean(z), stats::population_std(z)}};
}

DistributionInfo fit_laplace(std::span<const double> z) {
  // The ML location is the median and the scale is the mean absolute deviation about it. For z =
  // {0, 1, 5}: median 1, scale (1 + 0 + 4) / 3 = 5/3.
  const double med = stats::median(z);
  double mad = 0.0;
  for (double v : z) mad += std::abs(v - med);
  return {"laplace", {med, mad / static_cast<double>(z.size())}};
}

// Gumbel for maxima: the scale solves the profile equation
// b = mean(z) - sum z e^{-z/b} / sum e^{-z/b}, which has one root; the
// location then follows in closed form.
std::pair<double, double> fit_gumbel_max(std::span<const double> z) {
  const double zmin = *std::min_element(z.begin(), z.end());
  std::vector<double> zc(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) zc[i] = z[i] - zmin;  // >= 0: the exponentials below never overflow
  const double mean_c = stats::mean(zc);
  // g(b) is b minus the e^{-v/b}-weighted mean deviation from the shifted mean. Its root is the
  // profile-likelihood scale. Shifting every value by zmin leaves the root unchanged.
  auto g = [&](double b) {
    double s0 = 0.0, s1 = 0.0;
    for (double v : zc) {
      const double e = std::exp(-v / b);
      s0 += e;
      s1 += v * e;
    }
    return b - mean_c + s1 / s0;
  };
  // g(b) >= b - mean_c, so the upper end is positive; g -> -mean_c < 0 as b -> 0.
  double hi = 1.01 * mean_c;
  double lo = 0.5 * mean_c;
  int guard = 0;
  // Halves lo until g changes sign. A bracket is needed for the root solve, and the guard stops
  // the search after 200 halvings.
  while (g(lo) >= 0.0) {
    lo *= 0.5;
    if (++guard > 200) throw InvalidArgument("Gumbel fit: no bracket for the scale");
  }
  std::uintmax_t iters = 200;
  // On return iters holds the number of iterations used. The tolerance of 52 bits narrows the
  // bracket to about double precision, and its midpoint is taken as the scale.
  const auto [a, b] = boost::math::tools::toms748_solve(g, lo, hi, boost::math::tools::eps_tolerance<double>(52), iters);
  const double scale = 0.5 * (a + b);
  double s0 = 0.0;
  for (double v : zc) s0 += std::exp(-v / scale);
  // The ML location is -b log(mean e^{-z/b}). Since e^{-z/b} = e^{-zmin/b} e^{-zc/b}, this equals
  // zmin - b log(mean e^{-zc/b}), which puts the shift back.
  const double loc = zmin - scale * std::log(s0 / static_cast<double>(zc.size()));
  if (!std::isfinite(loc) || !(scale > 0.0)) throw InvalidArgument("Gumbel fit failed");
  return {loc, scale};
}

// nlopt passes this to the objectives through a void pointer, so the span must stay valid while
// maximise runs.
struct LikelihoodData {
  std::span<const double> z;
  int family;
};

// Logistic log-likelihood in (loc, log scale) with its gradient.
double logistic_objective(unsigned, const double* x, double* grad, void* data) {
  const auto& d = *static_cast<const LikelihoodData*>(data);
  // Optimising log scale keeps the scale positive without a bound.
  const double loc = x[0], log_s = x[1], inv_s = std::exp(-log_s);
  double ll = 0.0, g_loc = 0.0, g_log_s = 0.0;
  for (double v : d.z) {
    const double u = (v - loc) * inv_s;
    ll += standard_log_pdf(kLogistic, 0.0, u);
    const double th = std::tanh(0.5 * u);  // d/du log f(u) = -tanh(u/2)
    g_loc += th * inv_s;
    // By the chain rule, the derivative in log s of log f(u) - log s is u tanh(u/2) - 1 per value.
    g_log_s += u * th - 1.0;
  }
  ll -= static_cast<double>(d.z.size()) * log_s;
  if (grad) {
    grad[0] = g_loc;
    grad[1] = g_log_s;
  }
  // A non-finite value becomes -1e300 so L-BFGS sees a very poor point instead of NaN;
  // fit_logistic treats a result this low as failure.
  return std::isfinite(ll) ? ll : -1e300;
}

// Student's t log-likelihood in (loc, log scale, log nu) with its gradient.
double student_objective(unsigned, const double* x, double* grad, void* data) {
  const auto& d = *static_cast<const LikelihoodData*>(data);
  const double loc = x[0], log_s = x[1], nu = std::exp(x[2]), inv_s = std::exp(-log_s);
  const auto n = static_cast<double>(d.z.size());
  const double log_ratio = -std::log(boost::math::tgamma_delta_ratio(0.5 * nu, 0.5));
  // These terms are the same for every value, so they are added n times at once. The per-value
  // terms are subtracted in the loop.
  double ll = n * (log_ratio - 0.5 * std::log(nu * M_PI) - log_s);
  double g_loc = 0.0, g_log_s = -n, g_nu = 0.0;
  for (double v : d.z) {
    const double u = (v - loc) * inv_s;
    const double u2 = u * u;
    const double l1p = std::log1p(u2 / nu);
    ll -= 0.5 * (nu + 1.0) * l1p;
    const double w = (nu + 1.0) / (nu + u2);
    g_loc += w * u * inv_s;
    g_log_s += w * u2;
    // This is the per-value derivative of -(nu+1)/2 log(1 + u^2/nu) with respect to nu.
    g_nu += -0.5 * l1p + 0.5 * (nu + 1.0) * u2 / (nu * (nu + u2));
  }
  if (grad) {
    // The derivative in nu of log Gamma((nu+1)/2) - log Gamma(nu/2) - 0.5 log(nu pi).
    const double dig = 0.5 * (boost::math::digamma(0.5 * (nu + 1.0)) - boost::math::digamma(0.5 * nu)) - 0.5 / nu;
    grad[0] = g_loc;
    grad[1] = g_log_s;
    // Multiplying by nu converts d/dnu into d/d(log nu), the variable the optimiser moves.
    grad[2] = nu * (g_nu + n * dig);
  }
  return std::isfinite(ll) ? ll : -1e300;
}

// Runs L-BFGS from x (updated in place) and returns the maximum found.
double maximise(nlopt::func objective, LikelihoodData& data, std::vector<double>& x, const std::vector<double>& lower,
                const std::vector<double>& upper) {
  nlopt::opt opt(nlopt::LD_LBFGS, static_cast<unsigned>(x.size()));
  opt.set_lower_bounds(lower);
  opt.set_upper_bounds(upper);
  opt.set_max_objective(objective, &data);
  // The tight tolerances let the search run until the point stops moving at double precision or
  // 3000 evaluations are spent.
  opt.set_ftol_rel(1e-14);
  opt.set_xtol_rel(1e-12);
  opt.set_maxeval(3000);
  double best = -std::numeric_limits<double>::infinity();
  try {
    opt.optimize(x, best);
  } catch (const nlopt::roundoff_limited&) {
    // Converged as far as rounding allows: x holds the best point found.
    best = objective(static_cast<unsigned>(x.size()), x.data(), nullptr, &data);
  }
  return best;
}

DistributionInfo fit_logistic(std::span<const double> z) {
  LikelihoodData data{z, kLogistic};
  // The logistic variance is s^2 pi^2 / 3, so s = std * sqrt(3) / pi. The 1e-300 floor keeps the
  // log finite.
  const double s0 = std::max(stats::population_std(z) * std::sqrt(3.0) / M_PI, 1e-300);
  std::vector<double> x{stats::median(z), std::log(s0)};
  const double inf = std::numeric_limits<double>::infinity();
  const double ll = maximise(logistic_objective, data, x, {-inf, -inf}, {inf, inf});
  if (!std::isfinite(ll) || ll <= -1e300) throw InvalidArgument("Logistic fit failed");
  return {"logistic", {x[0], std::exp(x[1])}};
}

// Degrees of freedom are searched in [1e-2, 1e7]: beyond that the family
// is the normal one to within the precision of a double-valued likelihood.
constexpr double kMinNu = 1e-2;
constexpr double kMaxNu = 1e7;

DistributionInfo fit_student(std::span<const double> z) {
  LikelihoodData data{z, kStudentT};
  const double med = stats::median(z);
  std::vector<double> dev(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) dev[i] = std::abs(z[i] - med);
  // 1.4826 * MAD estimates a normal sigma. When at least half the values equal the median, as in
  // {0, 0, 0, 1}, the MAD is 0 and the population std is used instead.
  double s0 = 1.4826 * stats::median(dev);
  if (!(s0 > 0.0)) s0 = stats::population_std(z);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> lower{-inf, -inf, std::log(kMinNu)}, upper{inf, inf, std::log(kMaxNu)};
  // Several starts in nu: the likelihood in nu is flat for near-normal data
  // and can have a second mode for heavy-tailed data.
  double best_ll = -inf;
  std::vector<double> best;
  // The start with the highest finite log-likelihood wins; a start whose objective hit the -1e300
  // sentinel is skipped.
  for (double nu0 : {1.0, 5.0, 30.0}) {
    std::vector<double> x{med, std::log(s0), std::log(nu0)};
    const double ll = maximise(student_objective, data, x, lower, upper);
    if (std::isfinite(ll) && ll > -1e300 && ll > best_ll) {
      best_ll = ll;
      best = x;
    }
  }
  if (best.empty()) throw InvalidArgument("Student's t fit failed");
  // The optimiser order (loc, log s, log nu) is rearranged into the stored order (nu, loc, scale).
  return {"t", {std::exp(best[2]), best[0], std::exp(best[1])}};
}

}  // namespace

std::size_t n_distribution_params(std::string_view name) { return family_of(name) == kStudentT ? 3 : 2; }

double log_pdf(const DistributionInfo& dist, double x) {
  const int family = family_of(dist.name);
  const Params p = split_params(dist, family);
  if (!valid_params(family, p)) return kNaN;
  return standard_log_pdf(family, p.nu, (x - p.loc) / p.scale) - std::log(p.scale);
}

double cdf(const DistributionInfo& dist, double x) {
  const int family = family_of(dist.name);
  const Params p = split_params(dist, family);
  if (!valid_params(family, p)) return kNaN;
  return standard_cdf(family, p.nu, (x - p.loc) / p.scale);
}

double quantile(const DistributionInfo& dist, double p) {
  const int family = family_of(dist.name);
  const Params q = split_params(dist, family);
  // p = 0 or 1 would give an infinite quantile, so the open interval is required.
  if (!valid_params(family, q) || !(p > 0.0 && p < 1.0)) return kNaN;
  double u = 0.0;
  switch (family) {
    case kNorm: u = boost::math::quantile(boost::math::normal_distribution<double>(), p); break;
    case kGumbelR: u = boost::math::quantile(boost::math::extreme_value_distribution<double>(), p); break;
    // By reflection, the left Gumbel's p-quantile is minus the right Gumbel's (1 - p)-quantile.
    case kGumbelL: u = -boost::math::quantile(boost::math::extreme_value_distribution<double>(), 1.0 - p); break;
    case kLogistic: u = boost::math::quantile(boost::math::logistic_distribution<double>(), p); break;
    case kLaplace: u = boost::math::quantile(boost::math::laplace_distribution<double>(), p); break;
    default: u = boost::math::quantile(boost::math::students_t_distribution<double>(q.nu), p); break;
  }
  return q.loc + q.scale * u;
}

double log_likelihood(const DistributionInfo& dist, std::span<const double> values) {
  const int family = family_of(dist.name);
  const Params p = split_params(dist, family);
  if (!valid_params(family, p)) return kNaN;
  double ll = 0.0;
  for (double v : values) ll += standard_log_pdf(family, p.nu, (v - p.loc) / p.scale);
  // The per-value density is computed as in log_pdf, with log(scale) subtracted once per value.
  // Empty input gives 0.
  return ll - static_cast<double>(values.size()) * std::log(p.scale);
}

DistributionInfo fit_distribution(std::string_view name, std::span<const double> values) {
  // The name is checked before the data, so an unknown name throws even for unfittable values.
  const int family = family_of(name);
  require_fittable(values);
  DistributionInfo fit;
  switch (family) {
    case kNorm: fit = fit_norm(values); break;
    case kGumbelR: {
      const auto [loc, scale] = fit_gumbel_max(values);
      fit = {"gumbel_r", {loc, scale}};
      break;
    }
    case kGumbelL: {
      // Gumbel for minima is the mirror image of Gumbel for maxima.
      std::vector<double> mirrored(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) mirrored[i] = -values[i];
      const auto [loc, scale] = fit_gumbel_max(mirrored);
      // Reflecting back negates the location; the scale is unchanged.
      fit = {"gumbel_l", {-loc, scale}};
      break;
    }
    case kLogistic: fit = fit_logistic(values); break;
    case kLaplace: fit = fit_laplace(values); break;
    default: fit = fit_student(values); break;
  }
  if (!valid_params(family, split_params(fit, family))) {
    throw InvalidArgument(fmt::format("Fit of '{}' gave invalid parameters", name));
  }
  return fit;
}

DistributionInfo select_distribution_by_aic(std::span<const double> values) {
  // Default-constructed, so ("norm", (0, 1)) is returned when every family throws.
  DistributionInfo best;
  double best_aic = std::numeric_limits<double>::infinity();
  for (std::string_view name : kDistributionNames) {
    try {
      const DistributionInfo fit = fit_distribution(name, values);
      const double ll = log_likelihood(fit, values);
      // Example of a tie: t with LL -10 has AIC 6 + 20 = 26, and norm with LL -11 has 4 + 22 = 26.
      // The strict < keeps norm, which is tried first.
      const double aic = 2.0 * static_cast<double>(fit.params.size()) - 2.0 * ll;
      if (aic < best_aic) {  // NaN never wins; ties keep the earlier family
        best_aic = aic;
        best = fit;
      }
    } catch (const std::exception&) {
      // A family that cannot be fitted is left out of the comparison.
    }
  }
  return best;
}

DistributionInfo infer_best_distribution(const Eigen::VectorXd& residuals, const Eigen::MatrixXd& X, double bandwidth,
                                         ResidualScaling scaling) {
  if (!residuals.allFinite() || !X.allFinite()) return {};  // nothing can be standardised
  const Eigen::VectorXd sigma = scaling == ResidualScaling::WithOwn
                                    ? predict_local_std(X, residuals, X, bandwidth)
                                    : local_std_without_own_residual(X, residuals, bandwidth);
  // If any sigma is 0, z holds an inf or NaN. Every fit then throws in require_fittable, and the
  // default normal is returned.
  const Eigen::VectorXd z = residuals.array() / sigma.array();
  return select_distribution_by_aic(std::span<const double>(z.data(), static_cast<std::size_t>(z.size())));
}

// ---- fast cumulative distribution ----------------------------------------

FastCdf::FastCdf(const DistributionInfo& dist) : info_(dist) {
  family_ = family_of(dist.name);
  const Params p = split_params(dist, family_);
  if (!valid_params(family_, p)) {
    throw InvalidArgument(fmt::format("Distribution '{}' needs a positive scale (and degrees of freedom)", dist.name));
  }
  nu_ = p.nu;
  loc_ = p.loc;
  // The inverse is stored so that each evaluation multiplies instead of dividing.
  inv_scale_ = 1.0 / p.scale;
  // Table ranges: beyond them the tail mass is below 1e-18 (or, for the
  // heavy-tailed t, the exact function is used). Ends are multiples of the
  // step so that u = 0 is a node: the Laplace density has its kink there.
  double lo = -42.0, hi = 42.0;
  // A left end of -4 is enough for gumbel_r because its CDF there is exp(-e^4), about 2e-24.
  // gumbel_l mirrors this. Laplace, logistic and t keep +-42.
  switch (family_) {
    case kNorm: lo = -10.0; hi = 10.0; break;
    case kGumbelR: lo = -4.0; hi = 42.0; break;
    case kGumbelL: lo = -42.0; hi = 4.0; break;
    default: break;
  }
  lo_ = lo;
  light_tails_ = family_ != kStudentT;
  // For example, norm has 20 * 128 = 2560 intervals and the default range 84 * 128 = 10752.
  const auto n = static_cast<std::size_t>((hi - lo) * kStepsPerUnit);
  n_intervals_ = static_cast<double>(n);
  const double h = 1.0 / kStepsPerUnit;
  std::vector<double> F(n + 1), d(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    const double u = lo + static_cast<double>(i) * h;
    F[i] = standard_cdf(family_, nu_, u);
    // Slopes are multiplied by h because each interval is parametrised by f in [0, 1], so dF/df =
    // pdf * h.
    d[i] = standard_pdf(family_, nu_, u) * h;
  }
  coef_.resize(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double f0 = F[i], f1 = F[i + 1], d0 = d[i], d1 = d[i + 1];
    coef_[4 * i + 0] = f0;
    coef_[4 * i + 1] = d0;
    // These Hermite coefficients make the cubic match F and the scaled slope at both ends. Check:
    // c0 + c1 + c2 + c3 = f1.
    coef_[4 * i + 2] = 3.0 * (f1 - f0) - 2.0 * d0 - d1;
    coef_[4 * i + 3] = 2.0 * (f0 - f1) + d0 + d1;
  }
}

double FastCdf::standard_cdf_exact(double u) const { return standard_cdf(family_, nu_, u); }

template <bool kSurvival>
void FastCdf::evaluate(const double* x, double* out, std::size_t n) const {
  // The one-value arithmetic without its branches (no mispredictions where
  // values straddle the table's ends): out-of-table values take the light
  // tails' 0 or 1 here, and the rare values that need more (the t family's
  // tails, NaN) are redone one by one afterwards.
  const double* coef = coef_.data();
  const double loc = loc_, inv_scale = inv_scale_, lo = lo_, n_intervals = n_intervals_;
  const bool heavy = !light_tails_;
  int redo = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (x[i] - loc) * inv_scale;
    const double t = (u - lo) * kStepsPerUnit;
    const bool below = t < 0.0;
    const bool inside = !below & (t < n_intervals);  // false for NaN
    // Outside values read interval 0 so the coefficient load stays inside the table; their result
    // is replaced by tail below.
    const double tc = inside ? t : 0.0;
    const auto j = static_cast<std::int64_t>(tc);
    const double f = tc - static_cast<double>(j);
    const double* c = coef + 4 * j;
    const double v = c[0] + f * (c[1] + f * (c[2] + f * c[3]));
    const double tail = below ? 0.0 : 1.0;
    const double value = inside ? v : tail;
    out[i] = kSurvival ? 1.0 - value : value;
    // A redo is needed only for values outside the table when the family is the heavy t or the
    // position is NaN.
    redo |= static_cast<int>(!inside) & (static_cast<int>(heavy) | static_cast<int>(t != t));
  }
  if (redo == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = ((x[i] - loc) * inv_scale - lo) * kStepsPerUnit;
    // This takes the one-value path, which computes the exact t tail, propagates NaN and repeats 0
    // or 1 for light tails.
    if (!(t >= 0.0 && t < n_intervals)) out[i] = kSurvival ? 1.0 - cdf(x[i]) : cdf(x[i]);
  }
}

void FastCdf::cdf(std::span<const double> x, std::span<double> out) const {
  // A size mismatch throws before anything is written to out.
  if (x.size() != out.size()) throw InvalidArgument("FastCdf::cdf: input and output sizes differ");
  evaluate<false>(x.data(), out.data(), x.size());
}

void FastCdf::survival(std::span<const double> x, std::span<double> out) const {
  if (x.size() != out.size()) throw InvalidArgument("FastCdf::survival: input and output sizes differ");
  evaluate<true>(x.data(), out.data(), x.size());
}

}  // namespace tessaron::pod
