// Hit/miss PoD and demonstrations against independent computations: the
// closed-form fit of two sizes for every link, data simulated from known
// parameters and refitted, the observed information by finite differences,
// the likelihood-ratio bound against a brute-force profile likelihood, the
// handbook data sets, the Clopper–Pearson limit against the binomial tail,
// and every refusal with its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <boost/math/tools/minima.hpp>

#include <cmath>
#include <filesystem>
#include <random>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/trials/trials.hpp"

namespace tessaron::trials {
namespace {

namespace fs = std::filesystem;
using Eigen::VectorXd;

// Folder of handbook CSV data sets, under the test data directory that the build passes in as
// TESSARON_TEST_DATA_DIR.
const fs::path kHandbook = fs::path(TESSARON_TEST_DATA_DIR) / "handbook";
// The square root of this value is z₀.₉₅ ≈ 1.6449, so a log-likelihood drop of half of it bounds a
// two-sided 90 % set, whose one end is a one-sided 95 % bound.
constexpr double kChi2_90 = 2.705543454095404;  // 90 % point of χ² with 1 degree of freedom

// Copies the listed values, in order, into an Eigen vector.
VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out(i++) = x;
  return out;
}

// The Map only views v's storage; returning it as a VectorXd copies the numbers before v is
// destroyed.
VectorXd column(const DataTable& t, const char* name) {
  const auto v = t.numbers(name);
  return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Link distribution functions written out independently of the library.
double F(Link link, double z) {
  // Each case is the link's distribution function: logistic, standard normal through erfc,
  // complementary log-log and log-log. The NaN below is reached only for a value outside the four
  // enumerators.
  switch (link) {
    case Link::logit:
      return 1.0 / (1.0 + std::exp(-z));
    case Link::probit:
      return 0.5 * std::erfc(-z / std::sqrt(2.0));
    case Link::cloglog:
      return 1.0 - std::exp(-std::exp(z));
    case Link::loglog:
      return std::exp(-std::exp(-z));
  }
  return NAN;
}

// All four links, used to parameterise EveryLink and the name round trip.
const Link kLinks[] = {Link::logit, Link::probit, Link::cloglog, Link::loglog};

class EveryLink : public ::testing::TestWithParam<Link> {};

// With only two distinct sizes, the two-parameter model can match each size's observed hit rate
// exactly. The maximum therefore has F equal to 1/4 and 3/4, and each group of four contributes
// 4·(¼ ln ¼ + ¾ ln ¾) to the log-likelihood.
TEST_P(EveryLink, TwoSizesGiveTheClosedFormFit) {
  // 1 hit of 4 at size 0 and 3 of 4 at size 1: F(β0) = 1/4, F(β0 + β1) = 3/4.
  const Link link = GetParam();
  const HitMissFit f = fit_hit_miss(vec({0, 0, 0, 0, 1, 1, 1, 1}), vec({1, 0, 0, 0, 1, 1, 1, 0}), {.link = link});
  EXPECT_NEAR(F(link, f.beta0), 0.25, 1e-10);
  EXPECT_NEAR(F(link, f.beta0 + f.beta1), 0.75, 1e-10);
  EXPECT_NEAR(f.log_likelihood, 8.0 * (0.25 * std::log(0.25) + 0.75 * std::log(0.75)), 1e-10);
}

// Draws 3000 sizes, uniform on [0, 3], with hits from known β0 = −3 and β1 = 2. The fixed seed
// makes the sample repeatable. Each estimate must lie within three of its own standard errors, and
// the model's pod and a_p must match F and its inverse (q − β0)/β1.
TEST_P(EveryLink, RecoversSimulatedParameters) {
  const Link link = GetParam();
  const double b0 = -3.0, b1 = 2.0;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> a(0.0, 3.0), u(0.0, 1.0);
  const int n = 3000;
  VectorXd size(n), hit(n);
  for (int i = 0; i < n; ++i) {
    size(i) = a(rng);
    hit(i) = u(rng) < F(link, b0 + b1 * size(i)) ? 1.0 : 0.0;
  }
  const HitMissFit f = fit_hit_miss(size, hit, {.link = link});
  EXPECT_NEAR(f.beta0, b0, 3.0 * std::sqrt(f.covariance(0, 0)));
  EXPECT_NEAR(f.beta1, b1, 3.0 * std::sqrt(f.covariance(1, 1)));
  const PodModel m = hit_miss_pod(f);
  EXPECT_NEAR(m.pod(1.5), F(link, f.beta0 + f.beta1 * 1.5), 1e-12);
  EXPECT_NEAR(m.a_p(0.9), (link_quantile(link, 0.9) - f.beta0) / f.beta1, 1e-12);
}

// For misses, log1p(−p) keeps accuracy when p is close to 0. The finite-difference steps and
// tolerances are scaled by each parameter's standard error, so the gradient must vanish in
// standard-error units. The covariance must equal the inverse of minus the numerical Hessian, to
// within 1e-4 of sqrt(cov_ii·cov_jj).
TEST_P(EveryLink, HandbookExampleFourIsAMaximumWithTheInverseCurvatureAsCovariance) {
  const Link link = GetParam();
  const DataTable t = read_csv(kHandbook / "hit_miss_example4.csv");
  const HitMissFit f = fit_hit_miss(column(t, "inches"), column(t, "hit.miss"), {.link = link});
  EXPECT_EQ(f.n, 100);
  EXPECT_EQ(f.n_hits, 61);
  // The log-likelihood summed here, independently of the library.
  const VectorXd x = column(t, "inches"), y = column(t, "hit.miss");
  auto ll = [&](double b0, double b1) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const double p = F(link, b0 + b1 * x(i));
      s += y(i) > 0.5 ? std::log(p) : std::log1p(-p);
    }
    return s;
  };
  EXPECT_NEAR(ll(f.beta0, f.beta1), f.log_likelihood, 1e-9);
  const double h0 = 1e-4 * std::sqrt(f.covariance(0, 0)), h1 = 1e-4 * std::sqrt(f.covariance(1, 1));
  const double g0 = (ll(f.beta0 + h0, f.beta1) - ll(f.beta0 - h0, f.beta1)) / (2 * h0);
  const double g1 = (ll(f.beta0, f.beta1 + h1) - ll(f.beta0, f.beta1 - h1)) / (2 * h1);
  EXPECT_NEAR(g0 * std::sqrt(f.covariance(0, 0)), 0.0, 1e-5);
  EXPECT_NEAR(g1 * std::sqrt(f.covariance(1, 1)), 0.0, 1e-5);
  const double H = 1e-3;
  const double s0 = H * std::sqrt(f.covariance(0, 0)), s1 = H * std::sqrt(f.covariance(1, 1));
  Eigen::Matrix2d hess;
  hess(0, 0) = (ll(f.beta0 + s0, f.beta1) - 2 * ll(f.beta0, f.beta1) + ll(f.beta0 - s0, f.beta1)) / (s0 * s0);
  hess(1, 1) = (ll(f.beta0, f.beta1 + s1) - 2 * ll(f.beta0, f.beta1) + ll(f.beta0, f.beta1 - s1)) / (s1 * s1);
  hess(0, 1) = hess(1, 0) = (ll(f.beta0 + s0, f.beta1 + s1) - ll(f.beta0 + s0, f.beta1 - s1) -
                             ll(f.beta0 - s0, f.beta1 + s1) + ll(f.beta0 - s0, f.beta1 - s1)) /
                            (4 * s0 * s1);
  const Eigen::Matrix2d cov = (-hess).inverse();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(f.covariance(i, j), cov(i, j), 1e-4 * std::sqrt(cov(i, i) * cov(j, j)));
    }
  }
}

// max over β1 of ℓ(η0 − β1·x0, β1): the profile log-likelihood of the linear
// predictor at x0, by Brent's method on a wide bracket around the estimate.
double profile_eta(const HitMissFit& f, double x0, double eta0) {
  // Fixing η at x0 sets β0 = η0 − β1·x0. The bracket is ±30 standard errors of β1 around its
  // estimate, and 50 is the requested bits of precision. The minimising β1 is discarded, and only
  // the maximum is returned.
  const double s = std::sqrt(f.covariance(1, 1));
  const auto [b1, neg] = boost::math::tools::brent_find_minima(
      [&](double b) { return -hit_miss_log_likelihood(f, eta0 - b * x0, b); }, f.beta1 - 30 * s, f.beta1 + 30 * s, 50);
  (void)b1;
  return -neg;
}

// level is the maximum log-likelihood lowered by half the χ² point. The likelihood-ratio bound on
// a90 is the size whose profile, with η held at q90, falls exactly to level. Sizes 2 % smaller lie
// inside the set, and sizes 2 % larger lie outside it.
TEST_P(EveryLink, LikelihoodRatioBoundsSitOnTheProfileLevel) {
  const Link link = GetParam();
  const DataTable t = read_csv(kHandbook / "hit_miss_example4.csv");
  const HitMissFit f = fit_hit_miss(column(t, "inches"), column(t, "hit.miss"), {.link = link});
  const double level = f.log_likelihood - 0.5 * kChi2_90;
  const double q90 = link_quantile(link, 0.9);

  // a90/95: the profile likelihood of a90 = a* is the one of η(a*) = q90.
  const double a = lr_a_p_upper(f, 0.9);
  EXPECT_GT(a, hit_miss_pod(f).a_p(0.9));
  EXPECT_NEAR(profile_eta(f, a, q90), level, 1e-6);
  EXPECT_GT(profile_eta(f, 0.98 * a, q90), level);  // just inside the set
  EXPECT_LT(profile_eta(f, 1.02 * a, q90), level);  // just outside

  // The PoD lower bound at a size: the least η on the same level.
  const VectorXd sizes = vec({0.05, 0.1, a, 0.25});
  // At every size, the lower PoD bound maps through the link to an η below the fitted one whose
  // profile also sits on level. At the a90 bound itself the bound must be 0.9.
  const VectorXd lower = lr_pod_lower(f, sizes);
  EXPECT_NEAR(lower(2), 0.9, 1e-6);  // the bound on a_p and on the PoD agree
  for (Eigen::Index i = 0; i < sizes.size(); ++i) {
    const double eta_hat = f.beta0 + f.beta1 * sizes(i);
    const double eta = link_quantile(link, lower(i));
    EXPECT_LT(eta, eta_hat);
    EXPECT_NEAR(profile_eta(f, sizes(i), eta), level, 1e-6) << sizes(i);
  }
}

// Names each instance after its link, through link_name.
INSTANTIATE_TEST_SUITE_P(Links, EveryLink, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(link_name(info.param)); });

TEST(HitMissBounds, WeakEvidenceReachesNoBoundButStillBoundsThePod) {
  // Slopes <= 0 fit these nine trials nearly as well as the estimate: no
  // size is detected with 90 % PoD at 95 % confidence, by either bound.
  const VectorXd size = vec({1, 2, 3, 4, 5, 6, 7, 8, 9}), hit = vec({0, 1, 0, 1, 0, 1, 1, 0, 1});
  // NaN is how both bounds report that no such size exists. size(99), the last of the curve's 100
  // points, is the largest size in the data.
  const HitMissFit f = fit_hit_miss(size, hit);
  EXPECT_TRUE(std::isnan(lr_a_p_upper(f, 0.9)));
  const auto r = analyse_hit_miss(size, hit);
  EXPECT_TRUE(std::isnan(r.a90_95_lr));
  EXPECT_TRUE(std::isnan(r.a90_95_wald));
  EXPECT_DOUBLE_EQ(r.curve.size(99), 9.0);
  // The least PoD over the set, also far beyond the data, where it falls again.
  const VectorXd sizes = vec({1, 5, 9, 20, 1000});
  const VectorXd lower = lr_pod_lower(f, sizes);
  const double level = f.log_likelihood - 0.5 * kChi2_90;
  for (Eigen::Index i = 0; i < sizes.size(); ++i) {
    EXPECT_LT(lower(i), F(Link::logit, f.beta0 + f.beta1 * sizes(i)));
    EXPECT_NEAR(profile_eta(f, sizes(i), link_quantile(Link::logit, lower(i))), level, 1e-6) << sizes(i);
  }
  // Far beyond the data, at size 1000, the lower bound has fallen below its value at size 5.
  EXPECT_LT(lower(4), lower(2));
}

TEST(HitMissBounds, LikelihoodRatioAndWaldAgreeOnLargeSamples) {
  // The log-likelihood is nearly quadratic with many trials.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> a(0.0, 3.0), u(0.0, 1.0);
  const int n = 8000;
  VectorXd size(n), hit(n);
  for (int i = 0; i < n; ++i) {
    size(i) = a(rng);
    hit(i) = u(rng) < F(Link::logit, -3.0 + 2.0 * size(i)) ? 1.0 : 0.0;
  }
  const auto r = analyse_hit_miss(size, hit);
  EXPECT_NEAR(r.a90_95_lr, r.a90_95_wald, 0.002 * r.a90_95_wald);
  EXPECT_EQ(r.a90_95, r.a90_95_lr);
  const auto w = analyse_hit_miss(size, hit, {.bound = Bound::wald});
  EXPECT_EQ(w.a90_95, w.a90_95_wald);
  for (Eigen::Index i = 0; i < r.curve.size.size(); i += 9) {
    EXPECT_NEAR(r.curve.pod_lower(i), w.curve.pod_lower(i), 0.003);
  }
}

// With xlog the fit is on ln size, so a size is exp of the η-to-size inversion. Here a50 =
// exp(−β0/β1), and since the logit of 0.9 is ln 9, a90 = exp((ln 9 − β0)/β1).
TEST(HitMissHandbook, ExampleThreeOnLogLength) {
  const DataTable t = read_csv(kHandbook / "hit_miss_example3.csv");
  const auto r = analyse_hit_miss(column(t, "length.inch"), column(t, "hit.miss"), {.fit = {.xlog = true}});
  EXPECT_EQ(r.fit.n, 134);
  EXPECT_GT(r.fit.beta1, 0.0);
  EXPECT_NEAR(r.a50, std::exp(-r.fit.beta0 / r.fit.beta1), 1e-12);
  EXPECT_NEAR(r.a90, std::exp((std::log(9.0) - r.fit.beta0) / r.fit.beta1), 1e-12);
  EXPECT_LT(r.a50, r.a90);
  EXPECT_LT(r.a90, r.a90_95_wald);
  EXPECT_LT(r.a90, r.a90_95_lr);
  EXPECT_NEAR(lr_pod_lower(r.fit, vec({r.a90_95_lr}))(0), 0.9, 1e-6);
  // Wald: ln a90 + z95·se(ln a90), se through a numerical gradient of (ln 9 − β0)/β1.
  auto a90 = [](double b0, double b1) { return (std::log(9.0) - b0) / b1; };
  // The Wald bound is rebuilt by the delta method: a central-difference gradient of ln a90 gives
  // its standard error from the covariance, and 1.6448536… is z₀.₉₅.
  const double h0 = 1e-6, h1 = 1e-6 * r.fit.beta1;
  const Eigen::Vector2d grad((a90(r.fit.beta0 + h0, r.fit.beta1) - a90(r.fit.beta0 - h0, r.fit.beta1)) / (2 * h0),
                             (a90(r.fit.beta0, r.fit.beta1 + h1) - a90(r.fit.beta0, r.fit.beta1 - h1)) / (2 * h1));
  const double se = std::sqrt(grad.dot(r.fit.covariance * grad));
  EXPECT_NEAR(r.a90_95_wald, std::exp(a90(r.fit.beta0, r.fit.beta1) + 1.6448536269514722 * se), 1e-7);
  // On ln a the grid is geometric, from the smallest to the largest size.
  EXPECT_DOUBLE_EQ(r.curve.size(0), 0.019);
  EXPECT_DOUBLE_EQ(r.curve.size(99), 0.407);
  EXPECT_NEAR(r.curve.size(1) / r.curve.size(0), r.curve.size(99) / r.curve.size(98), 1e-9);
}

// Coverage: over many simulated trials of 1 000 flaws, the one-sided 95 %
// likelihood-ratio bound on a90 should lie above the true a90 in about 95 %
// of them. (Both bounds are asymptotic: with 80 flaws the likelihood-ratio
// bound covers about 92-93 %, the Wald bound 87-90 %.)
TEST(TrialBoundsCoverageSlow, LikelihoodRatioBoundCoversTheTrueA90) {
  // Each link draws 400 replicates of 1000 sizes, uniform on [0.5, 4.5], from one seed reset for
  // each link. Replicates that refuse to fit are left out, and at most four may be. sd is the
  // binomial standard error of a 95 % rate: with 400 fits it is about 0.0109, so the
  // likelihood-ratio rate must land within about ±0.033. The Wald rate is only required to stay
  // above 0.95 − 6·sd.
  const int replicates = 400;
  for (const Link link : {Link::logit, Link::cloglog}) {
    const double b0 = -4.0, b1 = 2.0;
    const double true_a90 = (link_quantile(link, 0.9) - b0) / b1;
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> a(0.5, 4.5), u(0.0, 1.0);
    int covered_lr = 0, covered_wald = 0, fitted = 0;
    for (int r = 0; r < replicates; ++r) {
      VectorXd size(1000), hit(1000);
      for (int i = 0; i < 1000; ++i) {
        size(i) = a(rng);
        hit(i) = u(rng) < F(link, b0 + b1 * size(i)) ? 1.0 : 0.0;
      }
      try {
        const HitMissFit f = fit_hit_miss(size, hit, {.link = link});
        ++fitted;
        const double lr = lr_a_p_upper(f, 0.9);
        covered_lr += !(lr < true_a90);  // NaN: no bound, which covers everything
        covered_wald += !(hit_miss_pod(f).a_p_upper_wald(0.9) < true_a90);
      } catch (const ValidationError&) {
        // A separated sample has no fit; it is not counted.
      }
    }
    ASSERT_GT(fitted, replicates - 5);
    const double lr = static_cast<double>(covered_lr) / fitted, wald = static_cast<double>(covered_wald) / fitted;
    const double sd = std::sqrt(0.95 * 0.05 / fitted);
    EXPECT_NEAR(lr, 0.95, 3.0 * sd) << link_name(link);
    EXPECT_GT(wald, 0.95 - 6.0 * sd) << link_name(link);
  }
}

// One bad input with its expected message. validation selects which exception must carry the
// message: ValidationError when true, InvalidArgument when false.
struct Refusal {
  const char* name;
  VectorXd size, hit;
  HitMissOptions options;
  const char* message;
  bool validation;
};

class HitMissRefuses : public ::testing::TestWithParam<Refusal> {};

// Both the fit and the model construction run inside the try, so a refusal from either is caught.
// Any other exception type escapes and fails the test.
TEST_P(HitMissRefuses, WithItsMessage) {
  const Refusal& r = GetParam();
  try {
    (void)hit_miss_pod(fit_hit_miss(r.size, r.hit, r.options));
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_TRUE(r.validation);
    EXPECT_EQ(std::string(e.what()), r.message);
  } catch (const InvalidArgument& e) {
    EXPECT_FALSE(r.validation);
    EXPECT_EQ(std::string(e.what()), r.message);
  }
}

// Row numbers in the messages count from 1. The separation messages quote the sizes as given, even
// under xlog. A tie, where the last miss and the first hit share size 0.2, still counts as
// separated. A size of zero under xlog is refused before fitting, with InvalidArgument. Each
// instance is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, HitMissRefuses,
    ::testing::Values(
        Refusal{"NotZeroOrOne",
                vec({1, 2, 3}),
                vec({0, 2, 1}),
                {},
                "Hit/miss values must be 0 or 1: row 2 has 2.0.",
                false},
        Refusal{
            "Fraction", vec({1, 2, 3}), vec({0, 1, 0.5}), {}, "Hit/miss values must be 0 or 1: row 3 has 0.5.", false},
        Refusal{"Missing",
                vec({1, 2, 3}),
                vec({std::nan(""), 1, 0}),
                {},
                "Hit/miss values must be 0 or 1: row 1 has no value.",
                false},
        Refusal{"AllHits",
                vec({1, 2, 3}),
                vec({1, 1, 1}),
                {},
                "Hit/miss data need both hits and misses: all 3 rows are hits.",
                true},
        Refusal{"AllMisses",
                vec({1, 2}),
                vec({0, 0}),
                {},
                "Hit/miss data need both hits and misses: all 2 rows are misses.",
                true},
        Refusal{"Separated",
                vec({0.1, 0.2, 0.3, 0.4}),
                vec({0, 0, 1, 1}),
                {},
                "Hit/miss data are perfectly separated: every miss is at a size of at most 0.2 and every hit at a "
                "size of at least 0.3, so the maximum-likelihood fit does not exist.",
                true},
        Refusal{"SeparatedWithATie",
                vec({0.1, 0.2, 0.2, 0.4}),
                vec({0, 0, 1, 1}),
                {.xlog = true},
                "Hit/miss data are perfectly separated: every miss is at a size of at most 0.2 and every hit at a "
                "size of at least 0.2, so the maximum-likelihood fit does not exist.",
                true},
        Refusal{"SeparatedTheOtherWay",
                vec({1, 2, 3, 4}),
                vec({1, 1, 0, 0}),
                {},
                "Hit/miss data are perfectly separated: every hit is at a size of at most 2 and every miss at a size "
                "of at least 3, so the maximum-likelihood fit does not exist.",
                true},
        Refusal{"OneSize", vec({2, 2, 2}), vec({1, 0, 1}), {}, "Hit/miss data need at least two distinct sizes.", true},
        Refusal{"SizeNotPositiveUnderLog",
                vec({1, 0, 2}),
                vec({1, 0, 1}),
                {.xlog = true},
                "Cannot take the logarithm of the sizes (xlog): 0.0 is not positive.",
                false},
        // 3 of 4 hits at size 1, 1 of 4 at size 2: β1 = logit(1/4) − logit(3/4) = −2 ln 3.
        Refusal{"FallingHitRate",
                vec({1, 1, 1, 1, 2, 2, 2, 2}),
                vec({1, 1, 1, 0, 1, 0, 0, 0}),
                {},
                "The fitted slope (-2.197) is not positive: hits do not grow more likely with size, so no PoD curve "
                "exists.",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each link must survive the trip through its name. An unknown link name's message lists the four
// accepted names.
TEST(TrialNames, LinksAndBoundsByName) {
  for (Link l : kLinks) EXPECT_EQ(parse_link(link_name(l)), l);
  EXPECT_EQ(parse_bound("lr"), Bound::lr);
  EXPECT_EQ(parse_bound("wald"), Bound::wald);
  try {
    (void)parse_link("cauchit");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown link 'cauchit': choose logit, probit, cloglog or loglog.");
  }
  EXPECT_THROW((void)parse_bound("score"), InvalidArgument);
}

// P(X >= k) for X ~ Binomial(n, p), summed term by term.
double binomial_upper_tail(int k, int n, double p) {
  double s = 0.0;
  for (int j = k; j <= n; ++j) {
    s += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(p) +
                  (n - j) * std::log1p(-p));
  }
  return s;
}

// Hits k out of n trials, at confidence c.
struct ClopperCase {
  int hits, trials;
  double confidence;
};

class ClopperPearson : public ::testing::TestWithParam<ClopperCase> {};

// The bound p is the value at which P(X ≥ k) equals 1 − c. When every trial hits, that tail is pⁿ,
// so p = (1 − c)^(1/n). For 29 of 29 at 95 %, this gives 0.05^(1/29) ≈ 0.9019.
TEST_P(ClopperPearson, BoundLeavesTheStatedTailProbability) {
  const auto [k, n, c] = GetParam();
  const double p = clopper_pearson_lower(k, n, c);
  EXPECT_NEAR(binomial_upper_tail(k, n, p), 1.0 - c, 1e-10);
  if (k == n) EXPECT_NEAR(p, std::pow(1.0 - c, 1.0 / n), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, ClopperPearson,
                         ::testing::Values(ClopperCase{29, 29, 0.95}, ClopperCase{45, 46, 0.95},
                                           ClopperCase{28, 29, 0.95}, ClopperCase{50, 60, 0.9},
                                           ClopperCase{1, 10, 0.95}, ClopperCase{59, 59, 0.99}));

TEST(Demonstration, KnownValues) {
  EXPECT_NEAR(clopper_pearson_lower(29, 29), 0.9019, 5e-5);
  // With no hits, the lower bound is exactly 0.
  EXPECT_EQ(clopper_pearson_lower(0, 10), 0.0);
  // 0.9^29 = 0.047 <= 0.05 < 0.9^28; 0.95^59 = 0.0485 < 0.05 < 0.95^58; 0.9^44 < 0.01 < 0.9^43; 0.5^5 < 0.05 < 0.5^4.
  EXPECT_EQ(zero_miss_trials(0.9), 29);
  EXPECT_EQ(zero_miss_trials(0.95), 59);
  EXPECT_EQ(zero_miss_trials(0.9, 0.99), 44);
  EXPECT_EQ(zero_miss_trials(0.5), 5);
}

TEST(Demonstration, Refusals) {
  // Catches only InvalidArgument and returns its text. When nothing is thrown it returns "no
  // error", so the comparison fails and shows that text.
  auto message = [](auto f) {
    try {
      f();
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { (void)clopper_pearson_lower(30, 29); }),
            "The number of hits must lie between 0 and the 29 trials, got 30.");
  EXPECT_EQ(message([] { (void)clopper_pearson_lower(0, 0); }), "The number of trials must be at least 1, got 0.");
  EXPECT_EQ(message([] { (void)clopper_pearson_lower(3, 4, 1.0); }),
            "The confidence level must lie between 0 and 1 (exclusive), got 1.0.");
  EXPECT_EQ(message([] { (void)zero_miss_trials(1.0); }),
            "The target PoD must lie between 0 and 1 (exclusive), got 1.0.");
  // Close to 1 the required count exceeds 10⁹, and the call refuses rather than return it.
  EXPECT_EQ(message([] { (void)zero_miss_trials(1.0 - 1e-12); }),
            "Demonstrating a PoD of 0.999999999999 needs more than 1000000000 trials.");
}

}  // namespace
}  // namespace tessaron::trials
