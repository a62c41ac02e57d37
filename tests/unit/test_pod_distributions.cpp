// Error distributions: densities and CDFs against Boost.Math, maximum
// likelihood fits checked through their score equations, AIC selection and
// the fast tabulated CDF's error bound.
#include <gtest/gtest.h>

#include <boost/math/distributions/extreme_value.hpp>
#include <boost/math/distributions/laplace.hpp>
#include <boost/math/distributions/logistic.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::pod {
namespace {

namespace bm = boost::math;
// Every CDF form must return exactly 1 at kInf, exactly 0 at -kInf and NaN for kNaN; these
// constants drive those edge checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference density and CDF written directly with Boost, location-scale form.
double ref_pdf(const DistributionInfo& d, double x) {
  // A "t" entry stores degrees of freedom, location, scale, while every other family stores
  // location then scale, so t is handled before u is built from p[0] and p[1].
  const auto& p = d.params;
  if (d.name == "t") return bm::pdf(bm::students_t_distribution<double>(p[0]), (x - p[1]) / p[2]) / p[2];
  const double u = (x - p[0]) / p[1];
  // Standard density at u divided by the scale: the Jacobian of x = location + scale * u.
  if (d.name == "norm") return bm::pdf(bm::normal_distribution<double>(), u) / p[1];
  if (d.name == "gumbel_r") return std::exp(-(u + std::exp(-u))) / p[1];
  // Boost's extreme value distribution describes maxima, so the minimum's density at x with
  // location loc equals the maxima density at -x with location -loc; Boost's density already
  // includes the 1/scale.
  if (d.name == "gumbel_l") return bm::pdf(bm::extreme_value_distribution<double>(-p[0], p[1]), -x);
  if (d.name == "logistic") return bm::pdf(bm::logistic_distribution<double>(p[0], p[1]), x);
  // Any name not matched above falls through to Laplace, so callers pass only the six family names
  // used here.
  return bm::pdf(bm::laplace_distribution<double>(p[0], p[1]), x);
}

double ref_cdf(const DistributionInfo& d, double x) {
  const auto& p = d.params;
  if (d.name == "t") return bm::cdf(bm::students_t_distribution<double>(p[0]), (x - p[1]) / p[2]);
  const double u = (x - p[0]) / p[1];
  // The erfc form keeps the far left tail accurate; 1 - Phi(-u) would lose it to cancellation.
  if (d.name == "norm") return 0.5 * std::erfc(-u / std::sqrt(2.0));
  if (d.name == "gumbel_r") return std::exp(-std::exp(-u));
  // 1 - exp(-e^u) through expm1: at u = -30, e^u is about 9.4e-14 and the plain subtraction would
  // keep only a few digits.
  if (d.name == "gumbel_l") return -std::expm1(-std::exp(u));
  if (d.name == "logistic") return 1.0 / (1.0 + std::exp(-u));
  // Both halves give 0.5 at u = 0, so the branch point is continuous.
  return u < 0 ? 0.5 * std::exp(u) : 1.0 - 0.5 * std::exp(-u);
}

// The t cases run from 0.5 degrees of freedom, heavier-tailed than Cauchy, to 1e5, close to the
// normal.
class DistributionFamily : public ::testing::TestWithParam<DistributionInfo> {};

TEST_P(DistributionFamily, LogPdfAndCdfMatchReference) {
  const DistributionInfo& d = GetParam();
  for (double x = -12.0; x <= 12.0; x += 0.37) {
    // Absolute 1e-14 plus relative 1e-12, so tiny tail densities are still compared to their own
    // size.
    EXPECT_NEAR(std::exp(log_pdf(d, x)), ref_pdf(d, x), 1e-14 + 1e-12 * ref_pdf(d, x)) << d.name << " x=" << x;
    EXPECT_NEAR(cdf(d, x), ref_cdf(d, x), 1e-14) << d.name << " x=" << x;
  }
  EXPECT_EQ(cdf(d, kInf), 1.0);
  EXPECT_EQ(cdf(d, -kInf), 0.0);
  EXPECT_TRUE(std::isnan(cdf(d, kNaN)));
}

TEST_P(DistributionFamily, FastCdfErrorStaysBelowBound) {
  const DistributionInfo& d = GetParam();
  // Built once per family, then queried across the whole sweep.
  const FastCdf fast(d);
  double worst = 0.0;
  // Dense sweep across the table, its ends and far tails.
  for (double u = -70.0; u <= 70.0; u += 0.000731) {
    // The sweep runs in standardised units and is mapped back through the family's own location
    // and scale slots (params[1] and params[2] for t).
    const double x = d.name == "t" ? d.params[1] + d.params[2] * u : d.params[0] + d.params[1] * u;
    worst = std::max(worst, std::abs(fast.cdf(x) - ref_cdf(d, x)));
  }
  // A single worst absolute error over u in [-70, 70] must stay below 5e-11.
  EXPECT_LT(worst, 5e-11) << d.name;
  EXPECT_EQ(fast.cdf(kInf), 1.0);
  EXPECT_EQ(fast.cdf(-kInf), 0.0);
  EXPECT_TRUE(std::isnan(fast.cdf(kNaN)));
}

TEST_P(DistributionFamily, FastCdfBatchFormsEqualTheOneValueFormToRounding) {
  const DistributionInfo& d = GetParam();
  const FastCdf fast(d);
  // Inside the table, across both ends, far tails, infinities and NaN, in
  // an order that mixes them within every few values.
  std::vector<double> x;
  for (double u = -60.0; u <= 60.0; u += 0.0173) {
    x.push_back(d.name == "t" ? d.params[1] + d.params[2] * u : d.params[0] + d.params[1] * u);
  }
  // Every 97th value is overwritten, cycling by i % 3: i = 0 becomes NaN, i = 97 becomes +inf, i =
  // 194 becomes -inf.
  for (std::size_t i = 0; i < x.size(); i += 97) x[i] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : -kInf);
  std::vector<double> F(x.size()), S(x.size());
  fast.cdf(x, F);
  fast.survival(x, S);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double one = fast.cdf(x[i]);
    // The one-value form is the reference: where it gives NaN, both batch outputs must too.
    if (std::isnan(one)) {
      EXPECT_TRUE(std::isnan(F[i]) && std::isnan(S[i])) << d.name << " i=" << i;
    } else {
      // Table values agree to a few units of rounding (far below the
      // table's own 5e-11); tails are exact.
      ASSERT_NEAR(F[i], one, 1e-14) << d.name << " x=" << x[i];
      ASSERT_NEAR(S[i], 1.0 - one, 1e-14) << d.name << " x=" << x[i];
      // Where the one-value CDF is saturated at 0 or 1 the batch CDF must match exactly, not just
      // within 1e-14.
      if (one == 0.0 || one == 1.0) {
        ASSERT_EQ(F[i], one) << d.name << " x=" << x[i];
      }
    }
  }
  // Three outputs against thousands of inputs, so the size check fires; the message names the
  // survival form.
  std::vector<double> short_out(3);
  try {
    fast.survival(x, short_out);
    FAIL() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "FastCdf::survival: input and output sizes differ");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, DistributionFamily,
    ::testing::Values(DistributionInfo{"norm", {0.3, 1.7}}, DistributionInfo{"gumbel_r", {-0.5, 0.8}},
                      DistributionInfo{"gumbel_l", {0.5, 1.3}}, DistributionInfo{"logistic", {0.1, 0.6}},
                      DistributionInfo{"laplace", {-0.2, 0.9}}, DistributionInfo{"t", {0.5, 0.0, 1.0}},
                      DistributionInfo{"t", {1.0, 0.2, 1.1}}, DistributionInfo{"t", {3.0, 0.0, 0.7}},
                      DistributionInfo{"t", {30.0, -0.1, 1.0}}, DistributionInfo{"t", {1e5, 0.0, 1.0}}),
    [](const auto& info) {
      // The index is appended because "t" appears five times and test names must be unique.
      std::string s = info.param.name + "_" + std::to_string(info.index);
      return s;
    });

std::vector<double> sample(const DistributionInfo& d, int n, std::uint64_t seed) {
  // Inverse-CDF sampling by bisection on the reference CDF.
  Rng rng(seed);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    // u is kept in [0.001, 0.999] so the target quantile lies inside [-1e3, 1e3]; 200 halvings of
    // that width of 2000 go far below double resolution.
    const double u = 0.001 + 0.998 * uniform01(rng);
    double lo = -1e3, hi = 1e3;
    for (int k = 0; k < 200; ++k) {
      const double mid = 0.5 * (lo + hi);
      (ref_cdf(d, mid) < u ? lo : hi) = mid;
    }
    out.push_back(0.5 * (lo + hi));
  }
  return out;
}

TEST(FitDistribution, NormalAndLaplaceUseTheirClosedForms) {
  // Normal fit: mean (1+2+3+10)/4 = 4; the scale divides the squared deviations 9, 4, 1, 36 by n =
  // 4, not by n - 1.
  const std::vector<double> z{1.0, 2.0, 3.0, 10.0};
  const DistributionInfo n = fit_distribution("norm", z);
  EXPECT_DOUBLE_EQ(n.params[0], 4.0);
  EXPECT_DOUBLE_EQ(n.params[1], std::sqrt((9.0 + 4.0 + 1.0 + 36.0) / 4.0));
  const DistributionInfo l = fit_distribution("laplace", z);
  // Laplace fit: location is the median of 1, 2, 3, 10, which is 2.5; scale is the mean absolute
  // deviation from it, (1.5+0.5+0.5+7.5)/4 = 2.5.
  EXPECT_DOUBLE_EQ(l.params[0], 2.5);
  EXPECT_DOUBLE_EQ(l.params[1], (1.5 + 0.5 + 0.5 + 7.5) / 4.0);
}

TEST(FitDistribution, GumbelEstimatesSolveTheScoreEquations) {
  // One maxima sample is fitted as both maxima and minima, so the score equations are checked even
  // for the wrong family.
  const auto z = sample({"gumbel_r", {0.4, 1.3}}, 400, 3);
  for (const char* name : {"gumbel_r", "gumbel_l"}) {
    const DistributionInfo fit = fit_distribution(name, z);
    // For minima, u is mirrored, so one set of score equations serves both families.
    const double sign = std::string(name) == "gumbel_r" ? 1.0 : -1.0;
    // For maxima: mean(e^-u) = 1 and mean(u) - mean(u e^-u) = 1; minima mirror u.
    double m_e = 0, m_u = 0, m_ue = 0;
    for (double v : z) {
      const double u = sign * (v - fit.params[0]) / fit.params[1];
      m_e += std::exp(-u);
      m_u += u;
      m_ue += u * std::exp(-u);
    }
    const double n = static_cast<double>(z.size());
    EXPECT_NEAR(m_e / n, 1.0, 1e-9) << name;
    EXPECT_NEAR(m_u / n - m_ue / n, 1.0, 1e-9) << name;
  }
  const DistributionInfo fit = fit_distribution("gumbel_r", z);
  // Loose recovery bounds: 400 draws only roughly pin the parameters.
  EXPECT_NEAR(fit.params[0], 0.4, 0.2);
  EXPECT_NEAR(fit.params[1], 1.3, 0.15);
}

TEST(FitDistribution, LogisticEstimatesSolveTheScoreEquations) {
  const auto z = sample({"logistic", {-1.0, 0.5}}, 300, 5);
  const DistributionInfo fit = fit_distribution("logistic", z);
  // Logistic score equations: the mean of tanh(u/2) is 0 for the location and the mean of u
  // tanh(u/2) is 1 for the scale.
  double s1 = 0, s2 = 0;
  for (double v : z) {
    const double u = (v - fit.params[0]) / fit.params[1];
    s1 += std::tanh(0.5 * u);
    s2 += u * std::tanh(0.5 * u);
  }
  EXPECT_NEAR(s1 / 300.0, 0.0, 1e-7);
  EXPECT_NEAR(s2 / 300.0, 1.0, 1e-7);
}

TEST(FitDistribution, StudentTIsALocalMaximumOfTheLikelihood) {
  const auto z = sample({"t", {3.0, 0.5, 2.0}}, 400, 11);
  const DistributionInfo fit = fit_distribution("t", z);
  ASSERT_EQ(fit.params.size(), 3u);
  // Reference log-likelihood through Boost's density.
  auto ll = [&](double nu, double loc, double scale) {
    double s = 0;
    for (double v : z) s += std::log(bm::pdf(bm::students_t_distribution<double>(nu), (v - loc) / scale) / scale);
    return s;
  };
  // Each parameter is moved by 0.1 % either way; no move may raise the likelihood by more than
  // 1e-9.
  const double best = ll(fit.params[0], fit.params[1], fit.params[2]);
  for (int k = 0; k < 3; ++k) {
    for (double f : {1.0 - 1e-3, 1.0 + 1e-3}) {
      auto p = fit.params;
      // Location is shifted by an absolute 1e-3 because it may be near zero, where a relative
      // change would vanish; nu and scale are scaled.
      p[static_cast<std::size_t>(k)] = k == 1 ? p[1] + (f - 1.0) : p[static_cast<std::size_t>(k)] * f;
      EXPECT_LE(ll(p[0], p[1], p[2]), best + 1e-9) << "parameter " << k;
    }
  }
  EXPECT_NEAR(fit.params[0], 3.0, 1.5);
  EXPECT_NEAR(fit.params[1], 0.5, 0.3);
}

struct SelectionCase {
  const char* label;
  DistributionInfo truth;
  const char* expected;
};
class SelectByAic : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectByAic, PicksTheGeneratingFamily) {
  // All cases use 600 draws with one seed, so a failing family can be rerun alone.
  const auto z = sample(GetParam().truth, 600, 21);
  EXPECT_EQ(select_distribution_by_aic(z).name, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectByAic,
                         ::testing::Values(SelectionCase{"gumbel_max", {"gumbel_r", {0.0, 1.0}}, "gumbel_r"},
                                           SelectionCase{"gumbel_min", {"gumbel_l", {0.0, 1.0}}, "gumbel_l"},
                                           SelectionCase{"heavy_t", {"t", {1.5, 0.0, 1.0}}, "t"},
                                           SelectionCase{"laplace", {"laplace", {0.0, 1.0}}, "laplace"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SelectByAic, ChoosesTheLowestAicAmongAllCandidates) {
  const auto z = sample({"logistic", {0.0, 1.0}}, 500, 8);
  const DistributionInfo best = select_distribution_by_aic(z);
  // AIC = 2k - 2 log L, where k counts the fitted parameters: three for t, two for the others.
  const double best_aic = 2.0 * static_cast<double>(best.params.size()) - 2.0 * log_likelihood(best, z);
  // Each candidate family is refitted independently; none may beat the selection by more than
  // 1e-9.
  for (std::string_view name : kDistributionNames) {
    const DistributionInfo f = fit_distribution(name, z);
    EXPECT_GE(2.0 * static_cast<double>(f.params.size()) - 2.0 * log_likelihood(f, z), best_aic - 1e-9) << name;
  }
}

TEST(SelectByAic, NonFiniteValuesGiveTheStandardNormal) {
  // A single NaN makes selection return the standard normal rather than throw.
  const std::vector<double> z{0.1, kNaN, -0.3, 1.2};
  EXPECT_EQ(select_distribution_by_aic(z), (DistributionInfo{"norm", {0.0, 1.0}}));
}

TEST(InferBestDistribution, ExactFitGivesTheDefault) {
  Eigen::MatrixXd X(5, 1);
  X << 0, 1, 2, 3, 4;
  // All-zero residuals carry no spread, so inference falls back to the standard normal.
  EXPECT_EQ(infer_best_distribution(Eigen::VectorXd::Zero(5), X, 0.5), (DistributionInfo{"norm", {0.0, 1.0}}));
}

TEST(InferBestDistribution, IsolatedPointsStandardiseToPlusMinusOne) {
  // Points 100 bandwidths apart: each sigma is |r|, so z = +-1 and the normal
  // fit is mean 0, population std 1 for a balanced sign pattern.
  Eigen::MatrixXd X(4, 1);
  X << 0, 100, 200, 300;
  Eigen::VectorXd r(4);
  r << 2.0, -0.5, 3.0, -7.0;
  // Each standardised residual is r / |r|, giving +1, -1, +1, -1 in the order of the residual
  // signs.
  EXPECT_EQ(infer_best_distribution(r, X, 1.0), select_distribution_by_aic(std::vector<double>{1, -1, 1, -1}));
}

TEST(InferBestDistribution, ScalingWithoutTheOwnResidualMatchesErrorsAtNewPoints) {
  // Standard normal errors with a constant scale and a narrow kernel. The
  // PoD divides a new error by the local scale estimated at a new point, so
  // the distribution must describe e / sigma_hat(x) there. With its own
  // residual in the local scale a large residual standardises to less than
  // it is and the fitted 90 % quantile falls short; without it, it matches
  // the quantile of new errors over the scale at new points.
  const int n = 4000, m = 40000;
  Rng gen(11);
  std::normal_distribution<double> N;
  std::uniform_real_distribution<double> U;
  Eigen::MatrixXd X(n, 1), X_new(m, 1);
  Eigen::VectorXd r(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = (i + 0.5) / n;
    r(i) = N(gen);
  }
  for (int i = 0; i < m; ++i) X_new(i, 0) = U(gen);
  // h = 6/n = 0.0015, six point spacings wide, so each local scale rests on only a few residuals
  // and the effect of a point's own residual is large.
  const double h = 6.0 / n;
  const Eigen::VectorXd sigma_new = predict_local_std(X, r, X_new, h);
  std::vector<double> z_new(m);
  // New errors are divided by the local scale estimated at new points, as the PoD does.
  for (int i = 0; i < m; ++i) z_new[static_cast<std::size_t>(i)] = N(gen) / sigma_new(i);
  // nth_element places the 90 % empirical quantile at index 36000 without a full sort.
  std::nth_element(z_new.begin(), z_new.begin() + m * 9 / 10, z_new.end());
  const double reference = z_new[static_cast<std::size_t>(m * 9 / 10)];
  const double with_own = quantile(infer_best_distribution(r, X, h), 0.9);
  const double without_own = quantile(infer_best_distribution(r, X, h, ResidualScaling::WithoutOwn), 0.9);
  EXPECT_NEAR(without_own, reference, 0.03) << with_own;
  // Including a point's own residual must pull the fitted 90 % quantile below the reference by
  // more than 0.06.
  EXPECT_LT(with_own, reference - 0.06) << without_own;
  // The WithoutOwn path keeps the same standard-normal fallback for zero residuals.
  EXPECT_EQ(infer_best_distribution(Eigen::VectorXd::Zero(4), X.topRows(4), h, ResidualScaling::WithoutOwn),
            (DistributionInfo{"norm", {0.0, 1.0}}));
}

TEST(FitDistribution, FailuresHaveClearMessages) {
  // The lambda returns the error text, or "no error" when fitting succeeds, so each case is one
  // comparison.
  auto message = [](std::string_view name, std::vector<double> z) {
    try {
      (void)fit_distribution(name, z);
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("weibull", {1, 2}), "Unknown error distribution 'weibull'");
  EXPECT_EQ(message("norm", {1}), "At least two values are needed to fit a distribution");
  EXPECT_EQ(message("logistic", {2, 2, 2}), "Cannot fit a distribution to values without spread");
  EXPECT_EQ(message("t", {1, kNaN}), "Cannot fit a distribution to values that are not finite numbers");
}

TEST(FastCdf, RejectsInvalidParameters) {
  // Rejected at construction: a zero scale, a t with only two parameters, and an unknown family
  // name.
  EXPECT_THROW(FastCdf({"norm", {0.0, 0.0}}), InvalidArgument);
  EXPECT_THROW(FastCdf({"t", {0.0, 1.0}}), InvalidArgument);
  EXPECT_THROW(FastCdf({"cauchy", {0.0, 1.0}}), InvalidArgument);
}

}  // namespace
}  // namespace tessaron::pod
