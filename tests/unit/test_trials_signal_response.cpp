// Signal response from inspection trials against independent computations:
// the least-squares line of uncensored data, likelihood gradients and the
// observed information by finite differences, data simulated from known
// parameters with censoring on both sides, the delta-method a90/95, the
// false-call rate by hand, and every refusal with its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <filesystem>
#include <random>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/trials/trials.hpp"

namespace tessaron::trials {
namespace {

namespace fs = std::filesystem;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::VectorXd;

// Directory of the handbook data read by example1. The macro TESSARON_TEST_DATA_DIR is not defined
// in this file, so it must be supplied when compiling.
const fs::path kHandbook = fs::path(TESSARON_TEST_DATA_DIR) / "handbook";

// Builds an Eigen vector from a brace list, keeping its order. For example, vec({1, 2.5}) has size
// 2, with out(0) = 1 and out(1) = 2.5. The small hand-made datasets below use it.
VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out(i++) = x;
  return out;
}

// The Map only views the local v. Returning it as a VectorXd copies the values, so the result
// stays valid after v is destroyed.
VectorXd column(const DataTable& t, const char* name) {
  const auto v = t.numbers(name);
  return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Standard normal CDF from Φ(z) = ½·erfc(−z/√2); for example phi_cdf(0) = 0.5. The false-call test
// uses it to compute the expected rate by hand.
double phi_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// Flaw sizes and their signals, matched by row index. Every producer here gives both vectors the
// same length.
struct Example1 {
  VectorXd size, signal;
};

// Takes column "size" as the sizes and column "Test B" as the signals. The fit tests below expect
// 92 rows.
Example1 example1() {
  const DataTable t = read_csv(kHandbook / "ahat_vs_a_example1.csv");
  return {column(t, "size"), column(t, "Test B")};
}

// Data from â' = b0 + b1·a' + τ·e, with a' uniform on [lo, hi].
Example1 simulate(int n, double b0, double b1, double tau, double lo, double hi, std::uint64_t seed) {
  // A fixed seed makes each simulated dataset, and so every tolerance checked against it, repeat
  // exactly from run to run.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> a(lo, hi);
  std::normal_distribution<double> e(0.0, 1.0);
  Example1 d{VectorXd(n), VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    // In each row the size is drawn before the noise. Swapping the two draws would change every
    // dataset produced for a given seed.
    d.size(i) = a(rng);
    d.signal(i) = b0 + b1 * d.size(i) + tau * e(rng);
  }
  return d;
}

// With no floor or saturation, the censored likelihood reduces to the normal linear model. Its
// maximum is the least-squares line, with τ the maximum-likelihood scatter √(SSE/N).
TEST(SignalResponseFit, UncensoredDataGiveTheLeastSquaresLine) {
  const Example1 d = example1();
  // The first pass uses raw values and the second logs both size and signal, matching the fit
  // options xlog and ylog set together.
  for (const bool logs : {false, true}) {
    SCOPED_TRACE(logs ? "ln a, ln a-hat" : "a, a-hat");
    const VectorXd x = logs ? VectorXd(d.size.array().log()) : d.size;
    const VectorXd y = logs ? VectorXd(d.signal.array().log()) : d.signal;
    const auto n = x.size();
    Eigen::MatrixXd X(n, 2);
    X.col(0).setOnes();
    X.col(1) = x;
    // Solves for the intercept beta(0) and the slope beta(1) by QR, independently of the library
    // fit.
    const Eigen::Vector2d beta = X.householderQr().solve(y);
    const double sse = (y - X * beta).squaredNorm();
    // Maximum-likelihood scatter divides by N. The unbiased value checked below divides by N − 2,
    // for the two fitted coefficients.
    const double tau = std::sqrt(sse / n);

    const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.xlog = logs, .ylog = logs});
    EXPECT_NEAR(f.beta0, beta(0), 1e-9 * std::abs(beta(0)));
    EXPECT_NEAR(f.beta1, beta(1), 1e-9 * std::abs(beta(1)));
    EXPECT_NEAR(f.tau, tau, 1e-12 * tau);
    EXPECT_NEAR(f.tau_unbiased, std::sqrt(sse / (n - 2)), 1e-12 * tau);
    EXPECT_EQ(f.n, 92);
    // No limits are given, so none of the 92 rows may count as censored.
    EXPECT_EQ(f.n_left + f.n_right, 0);
    // Observed information of the normal model: τ²(XᵀX)⁻¹ for β, τ²/(2N) for τ.
    const Eigen::Matrix2d cov_beta = tau * tau * (X.transpose() * X).inverse();
    for (int i = 0; i < 2; ++i) {
      // The tolerance is relative to the variance of row i, so each entry is compared on the scale
      // of its parameter's own variance.
      for (int j = 0; j < 2; ++j) EXPECT_NEAR(f.covariance(i, j), cov_beta(i, j), 1e-9 * std::abs(cov_beta(i, i)));
      // In the uncensored normal model β and τ are uncorrelated, so the cross terms with τ must
      // vanish. The tolerance is scaled by the geometric mean of the two variances.
      EXPECT_NEAR(f.covariance(i, 2), 0.0, 1e-9 * std::sqrt(cov_beta(i, i) * f.covariance(2, 2)));
    }
    // With N = 92, the variance of τ is τ²/184.
    EXPECT_NEAR(f.covariance(2, 2), tau * tau / (2.0 * n), 1e-9 * tau * tau / n);
  }
}

// Censored rows on both sides: 7 measured, 2 below the floor 1.0, 2 above the saturation 9.0.
struct Censored {
  // Sizes 1 to 9 plus 1.5 and 8.5. The signals at sizes 1.5 and 8.5 are 0.9 and 9.0, which join
  // 0.5 and 9.5 as the censored readings.
  VectorXd size = vec({1, 2, 3, 4, 5, 6, 7, 8, 9, 1.5, 8.5});
  VectorXd signal = vec({0.5, 2.3, 2.9, 4.4, 4.8, 6.5, 7.2, 8.1, 9.5, 0.9, 9.0});
  // The designated initializers set only the left and right limits; every other option keeps its
  // default.
  SignalResponseOptions options{.left = 1.0, .right = 9.0};
};

// Checks the gradient returned through the pointer against the central difference (ℓ(θ+h) −
// ℓ(θ−h))/2h. It does this at three points, including a small τ = 0.3 where curvature is sharp.
TEST(SignalResponseFit, CensoredGradientMatchesFiniteDifferences) {
  const Censored c;
  // Each theta is ordered (β0, β1, τ), the same order as the fit fields and the covariance rows
  // used below.
  for (const Vector3d& theta : {Vector3d(0.3, 0.9, 0.7), Vector3d(-1.0, 1.4, 2.0), Vector3d(0.0, 1.0, 0.3)}) {
    Vector3d g;
    (void)signal_response_log_likelihood(c.size, c.signal, c.options, theta, &g);
    for (int k = 0; k < 3; ++k) {
      // With h = 1e-5 the central-difference truncation error is of order h², far below the 1e-6
      // tolerance.
      const double h = 1e-5;
      Vector3d up = theta, down = theta;
      up(k) += h;
      down(k) -= h;
      const double fd = (signal_response_log_likelihood(c.size, c.signal, c.options, up) -
                         signal_response_log_likelihood(c.size, c.signal, c.options, down)) /
                        (2.0 * h);
      // The tolerance is relative when |fd| > 1 and an absolute 1e-6 otherwise, so derivatives
      // near zero are still tested.
      EXPECT_NEAR(g(k), fd, 1e-6 * std::max(1.0, std::abs(fd))) << "parameter " << k;
    }
  }
}

TEST(SignalResponseFit, CensoredFitIsTheMaximumAndItsCovarianceTheInverseCurvature) {
  const Censored c;
  const SignalResponseFit f = fit_signal_response(c.size, c.signal, c.options);
  EXPECT_EQ(f.n_left, 2);   // 0.5 and 0.9 (at or below 1.0)
  // 9.0 equals the saturation level and still counts as right-censored.
  EXPECT_EQ(f.n_right, 2);  // 9.5 and 9.0 (at or above 9.0)
  // The test expects tau_unbiased to be NaN once any row is censored.
  EXPECT_TRUE(std::isnan(f.tau_unbiased));
  const Vector3d theta(f.beta0, f.beta1, f.tau);
  auto ll = [&](const Vector3d& t) { return signal_response_log_likelihood(c.size, c.signal, c.options, t); };
  EXPECT_NEAR(ll(theta), f.log_likelihood, 1e-12);
  Vector3d g;
  (void)signal_response_log_likelihood(c.size, c.signal, c.options, theta, &g);
  // At the maximum the gradient vanishes. The tolerance of 1e-6 allows for the optimiser's
  // stopping point.
  EXPECT_LT(g.norm(), 1e-6);
  // The Hessian from log-likelihood values alone.
  Matrix3d H;
  const double h = 1e-4;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Vector3d pp = theta, pm = theta, mp = theta, mm = theta;
      pp(i) += h, pp(j) += h;
      pm(i) += h, pm(j) -= h;
      mp(i) -= h, mp(j) += h;
      mm(i) -= h, mm(j) -= h;
      // Four-point formula for ∂²ℓ/∂θi∂θj. When i = j, pm and mp both equal theta, and it becomes
      // (ℓ(θ+2h) − 2ℓ(θ) + ℓ(θ−2h))/(4h²).
      H(i, j) = (ll(pp) - ll(pm) - ll(mp) + ll(mm)) / (4.0 * h * h);
    }
  }
  // The observed information is −H, and its inverse is the asymptotic covariance the fit should
  // report.
  const Matrix3d cov = (-H).inverse();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The tolerance scales with both standard deviations, so it amounts to 1e-4 in correlation
      // units.
      EXPECT_NEAR(f.covariance(i, j), cov(i, j), 1e-4 * std::sqrt(cov(i, i) * cov(j, j))) << i << "," << j;
    }
  }
}

TEST(SignalResponseFit, RecoversSimulatedParametersUnderHeavyCensoring) {
  // About a fifth of the signals fall below the floor and a fifth above the saturation.
  const double b0 = 1.0, b1 = 2.0, tau = 1.5;
  // Sizes are uniform on [0, 10], giving mean signals from 1 to 21. The mean crosses the floor 5
  // at size 2 and the saturation 17 at size 8.
  const Example1 d = simulate(2000, b0, b1, tau, 0.0, 10.0, 7);
  const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.left = 5.0, .right = 17.0});
  EXPECT_GT(f.n_left, 300);
  EXPECT_GT(f.n_right, 300);
  // Each estimate must lie within three of its own standard errors of the true value.
  EXPECT_NEAR(f.beta0, b0, 3.0 * std::sqrt(f.covariance(0, 0)));
  EXPECT_NEAR(f.beta1, b1, 3.0 * std::sqrt(f.covariance(1, 1)));
  EXPECT_NEAR(f.tau, tau, 3.0 * std::sqrt(f.covariance(2, 2)));
  // Least squares on the measured rows alone would flatten the line.
  const SignalResponseFit naive = fit_signal_response(d.size, d.signal.cwiseMax(5.0).cwiseMin(17.0));
  // The bias must exceed five standard errors of the censored fit, so the two fits are clearly
  // separated.
  EXPECT_LT(naive.beta1, b1 - 5.0 * std::sqrt(f.covariance(1, 1)));
}

TEST(SignalResponsePod, PointsAndBoundFollowTheDeltaMethod) {
  const Example1 d = example1();
  const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.xlog = true, .ylog = true});
  const double decision = 200.0;
  const PodModel m = signal_response_pod(f, decision);
  // μ is the log size at which the fitted mean log signal equals ln 200. σ = τ/β1 turns signal
  // scatter into log-size scatter.
  const double mu = (std::log(decision) - f.beta0) / f.beta1, sigma = f.tau / f.beta1;
  EXPECT_NEAR(m.mu, mu, 1e-12);
  EXPECT_NEAR(m.sigma, sigma, 1e-12);
  const PodPoints p = wald_pod_points(m);
  // With xlog the points are reported as sizes, so a50 = e^μ.
  EXPECT_NEAR(p.a50, std::exp(mu), 1e-9);
  const double z90 = 1.2815515655446004, z95 = 1.6448536269514722;
  EXPECT_NEAR(p.a90, std::exp(mu + z90 * sigma), 1e-9);
  // se(a'90) through a numerical gradient of a'90(β0, β1, τ).
  auto a90 = [&](const Vector3d& t) { return (std::log(decision) - t(0)) / t(1) + z90 * t(2) / t(1); };
  const Vector3d theta(f.beta0, f.beta1, f.tau);
  Vector3d grad;
  for (int k = 0; k < 3; ++k) {
    Vector3d up = theta, down = theta;
    up(k) += 1e-6;
    down(k) -= 1e-6;
    grad(k) = (a90(up) - a90(down)) / 2e-6;
  }
  // Delta method: var(a'90) = gᵀΣg, where g is the numerical gradient and Σ the fit covariance.
  const double se = std::sqrt(grad.dot(f.covariance * grad));
  // The bound is formed on the log scale and then exponentiated: a90/95 = exp(a'90 + z95·se).
  EXPECT_NEAR(p.a90_95, std::exp(a90(theta) + z95 * se), 1e-6 * p.a90_95);
  // The curve's lower bound passes through 0.9 at a90/95 and lies below the PoD.
  EXPECT_NEAR(m.pod_lower_wald(p.a90_95), 0.9, 1e-9);
  EXPECT_NEAR(m.pod(p.a90), 0.9, 1e-12);
  // At each of these sizes the Wald lower bound must lie strictly below the fitted PoD.
  for (double a : {5.0, 10.0, 20.0, 40.0}) EXPECT_LT(m.pod_lower_wald(a), m.pod(a));
}

TEST(SignalResponseFit, CensoredSignalsNeedNoLogarithm) {
  // A recorder that writes 0 below its floor: those rows are censored, not logged.
  const VectorXd size = vec({1, 2, 3, 4, 5, 6, 1.5, 2.5});
  const VectorXd signal = vec({2.1, 3.9, 6.3, 7.7, 10.4, 11.8, 0.0, -1.0});
  // ylog is set with a floor of 1.0, and the readings 0.0 and −1.0 lie below it. The test expects
  // these rows to be counted as censored, not refused as in the SignalNotPositiveUnderLog case.
  const SignalResponseFit f = fit_signal_response(size, signal, {.ylog = true, .left = 1.0});
  EXPECT_EQ(f.n_left, 2);
  // A censored row's reading is not used: any other value below the floor gives the same fit.
  VectorXd other = signal;
  other(6) = 0.5;
  // 1.0 equals the floor, and at-floor readings count as censored.
  other(7) = 1.0;
  const SignalResponseFit g = fit_signal_response(size, other, {.ylog = true, .left = 1.0});
  // Exact equality is required: only the fact that a reading is at or below the floor may enter
  // the likelihood.
  EXPECT_DOUBLE_EQ(f.beta0, g.beta0);
  EXPECT_DOUBLE_EQ(f.beta1, g.beta1);
  EXPECT_DOUBLE_EQ(f.tau, g.tau);
}

TEST(PodModelWald, LowerPodBoundInvertsTheUpperSizeBound) {
  // pod_lower_wald(a) = p exactly where a_p_upper_wald(p) = a, for every link and scale.
  for (const Link link : {Link::logit, Link::probit, Link::cloglog, Link::loglog}) {
    for (const bool xlog : {false, true}) {
      PodModel m{.link = link, .xlog = xlog, .mu = 1.2, .sigma = 0.4};
      // The comma initializer fills the matrix row by row: diagonal 0.010 and 0.003, off-diagonal
      // 0.002.
      m.covariance << 0.010, 0.002, 0.002, 0.003;
      for (const double p : {0.05, 0.3, 0.5, 0.9, 0.99}) {
        const double a = m.a_p_upper_wald(p);
        // An upper size bound lies strictly above the point estimate a_p.
        EXPECT_GT(a, m.a_p(p));
        // Round trip: feeding the size bound back into pod_lower_wald must return p for all four
        // links, both scales and all five levels.
        EXPECT_NEAR(m.pod_lower_wald(a), p, 1e-10) << link_name(link) << " xlog " << xlog << " p " << p;
      }
    }
  }
}

TEST(SignalResponseAnalysis, CurveSpansTheDataAndTheBoundPoint) {
  const Example1 d = example1();
  // The decision of 200 is on the raw signal scale. The fit options are nested inside the analysis
  // options.
  const auto r = analyse_signal_response(d.size, d.signal, 200.0, {.fit = {.xlog = true, .ylog = true}});
  ASSERT_EQ(r.curve.size.size(), 100);
  EXPECT_DOUBLE_EQ(r.curve.size(0), d.size.minCoeff());
  // The grid ends at the larger of the largest size and a90/95, so the bound point always lies on
  // the plotted curve.
  EXPECT_DOUBLE_EQ(r.curve.size(99), std::max(d.size.maxCoeff(), r.points.a90_95));
  for (Eigen::Index i = 1; i < 100; ++i) {
    // Both the PoD and its lower bound must be non-decreasing along the 100 grid sizes.
    EXPECT_GE(r.curve.pod(i), r.curve.pod(i - 1));
    EXPECT_GE(r.curve.pod_lower(i), r.curve.pod_lower(i - 1));
  }
}

// Coverage: over many simulated censored trials of 1 000 flaws, the one-sided
// 95 % Wald bound on a90 should lie above the true a90 in about 95 % of them.
// (It is an asymptotic bound: with 60 flaws it covers about 90 %.)
TEST(TrialBoundsCoverageSlow, WaldBoundOfCensoredSignalResponseCoversTheTrueA90) {
  const double b0 = 1.0, b1 = 2.0, tau = 1.5, decision = 9.0;
  // Here true_a90 = (9 − 1)/2 + 1.28155·1.5/2 ≈ 4.961.
  const double true_a90 = (decision - b0) / b1 + 1.2815515655446004 * tau / b1;
  const int replicates = 400;
  int covered = 0;
  for (int r = 0; r < replicates; ++r) {
    // Seeds 1000 to 1399 give a distinct dataset for each replicate, and the run repeats exactly.
    const Example1 d = simulate(1000, b0, b1, tau, 0.0, 10.0, 1000 + static_cast<std::uint64_t>(r));
    const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.left = 5.0, .right = 17.0});
    // A replicate counts as covered unless its bound lies below true_a90. A NaN bound makes the
    // comparison false and so counts as covered.
    covered += !(wald_pod_points(signal_response_pod(f, decision)).a90_95 < true_a90);
  }
  // Binomial sd of the coverage proportion: √(0.95·0.05/400) ≈ 0.0109. Three sd accepts coverage
  // from about 0.917 to 0.983.
  const double sd = std::sqrt(0.95 * 0.05 / replicates);
  EXPECT_NEAR(static_cast<double>(covered) / replicates, 0.95, 3.0 * sd);
}

// One bad input to the fit-then-PoD path, the exact message expected, and which error type must
// carry it.
struct Refusal {
  const char* name;
  VectorXd size, signal;
  SignalResponseOptions options;
  double decision;
  const char* message;
  bool validation;  // ValidationError rather than InvalidArgument
};

class SignalResponseRefuses : public ::testing::TestWithParam<Refusal> {};

// Any exception type other than ValidationError or InvalidArgument escapes both handlers, so gtest
// reports it as an uncaught failure.
TEST_P(SignalResponseRefuses, WithItsMessage) {
  const Refusal& r = GetParam();
  try {
    const auto f = fit_signal_response(r.size, r.signal, r.options);
    (void)signal_response_pod(f, r.decision);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_TRUE(r.validation);
    EXPECT_EQ(std::string(e.what()), r.message);
  } catch (const InvalidArgument& e) {
    EXPECT_FALSE(r.validation);
    EXPECT_EQ(std::string(e.what()), r.message);
  }
}

// The final lambda names each instance after Refusal::name, so a failure is reported by its case
// name. Each name must therefore be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalResponseRefuses,
    ::testing::Values(
        Refusal{"SizeNotPositiveUnderLog",
                vec({1, 0, 3, 4}),
                vec({1, 2, 3, 5}),
                {.xlog = true},
                2.0,
                "Cannot take the logarithm of the sizes (xlog): 0.0 is not positive.",
                false},
        Refusal{"SignalNotPositiveUnderLog",
                vec({1, 2, 3, 4}),
                vec({1, -2, 3, 5}),
                {.ylog = true},
                2.0,
                "Cannot take the logarithm of the signals (ylog): -2.0 is not positive.",
                false},
        Refusal{"FloorNotPositiveUnderLog",
                vec({1, 2, 3, 4}),
                vec({1, 2, 3, 5}),
                {.ylog = true, .left = 0.0},
                2.0,
                "Cannot take the logarithm of the recording floor (ylog): 0.0 is not positive.",
                false},
        Refusal{"TooFewMeasuredRows",
                vec({1, 2, 3, 4, 5}),
                vec({0.1, 0.2, 3, 4, 9}),
                {.left = 1.0, .right = 8.0},
                2.0,
                "Signal response needs at least 3 uncensored rows, got 2 (2 left-censored, 1 right-censored).",
                true},
        Refusal{"DecisionBelowFloor",
                vec({1, 2, 3, 4}),
                vec({1.1, 2, 3.2, 5}),
                {.left = 1.0},
                0.5,
                "The decision threshold (0.5) lies below the recording floor (1.0).",
                false},
        Refusal{"DecisionAboveSaturation",
                vec({1, 2, 3, 4}),
                vec({1.1, 2, 3.2, 5}),
                {.right = 6.0},
                7.0,
                "The decision threshold (7.0) lies above the saturation level (6.0).",
                false},
        Refusal{"SlopeNotPositive",
                vec({1, 2, 3, 4}),
                vec({5, 3.2, 2, 1.1}),
                {},
                2.0,
                "The fitted slope (-1.29) is not positive: the signal does not grow with size, so no PoD curve "
                "exists.",
                true},
        Refusal{"FloorAboveSaturation",
                vec({1, 2, 3, 4}),
                vec({1, 2, 3, 5}),
                {.left = 4.0, .right = 3.0},
                3.5,
                "The recording floor (4.0) must lie below the saturation level (3.0).",
                false},
        Refusal{"OneMeasuredSize",
                vec({2, 2, 2, 4}),
                vec({1, 2, 3, 9}),
                {.right = 8.0},
                2.0,
                "The uncensored rows all have the same size: the slope of the signal cannot be estimated.",
                true},
        Refusal{"MissingSignal",
                vec({1, 2, 3, 4}),
                vec({1, 2, std::nan(""), 5}),
                {},
                2.0,
                "The signal of row 3 is missing.",
                false},
        Refusal{"UnequalLengths",
                vec({1, 2, 3, 4}),
                vec({1, 2, 3}),
                {},
                2.0,
                "Sizes and signals must have the same length (got 4 and 3).",
                false},
        Refusal{"ExactLine",
                vec({1, 2, 3, 4}),
                vec({2, 4, 6, 8}),
                {},
                3.0,
                "The measured signals lie exactly on a line: the scatter τ is zero and the signal-response fit does "
                "not exist.",
                true},
        // The censored row agrees with the line (0.4 lies below the floor), so nothing bounds 1/τ.
        Refusal{"ExactLineWithACensoredRow",
                vec({1, 2, 3, 4, 0.2}),
                vec({2, 4, 6, 8, 0.1}),
                {.left = 1.0},
                3.0,
                "The measured signals lie exactly on a line: the scatter τ is zero and the signal-response fit does "
                "not exist.",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FalseCalls, NormalFitAndRateByHand) {
  // Mean 3, ML sd √2; at 5: w = −√2, P = Φ(−√2) = 0.0786496;
  // se(w) = √((1 + 1)/5), upper = Φ(−√2 + 1.6448536·√0.4) = Φ(−0.3739).
  const NoiseFit n = fit_noise(vec({1, 2, 3, 4, 5}));
  // The mean of 1 to 5 is 3. The maximum-likelihood variance divides by N: (4 + 1 + 0 + 1 + 4)/5 =
  // 2.
  EXPECT_DOUBLE_EQ(n.mean, 3.0);
  EXPECT_NEAR(n.sd, std::sqrt(2.0), 1e-15);
  const FalseCallRate r = false_call_rate(n, 5.0);
  EXPECT_NEAR(r.pfp, 0.07864960352514258, 1e-12);
  EXPECT_NEAR(r.pfp_upper, phi_cdf(-std::sqrt(2.0) + 1.6448536269514722 * std::sqrt(0.4)), 1e-12);
  // On the log scale the fit is of ln values.
  const NoiseFit ln = fit_noise(vec({std::exp(1.0), std::exp(2.0), std::exp(3.0)}), true);
  // The log values are 1, 2 and 3: mean 2, maximum-likelihood variance (1 + 0 + 1)/3 = 2/3.
  EXPECT_NEAR(ln.mean, 2.0, 1e-14);
  EXPECT_NEAR(ln.sd, std::sqrt(2.0 / 3.0), 1e-14);
  // The decision e² has logarithm 2, equal to the mean, so P = Φ(0) = 0.5.
  EXPECT_NEAR(false_call_rate(ln, std::exp(2.0)).pfp, 0.5, 1e-14);
}

TEST(FalseCalls, NoiseRefusals) {
  // The inner try checks the message and then rethrows, so EXPECT_THROW still sees the
  // InvalidArgument.
  EXPECT_THROW(
      {
        try {
          (void)fit_noise(vec({2, 2, 2}));
        } catch (const InvalidArgument& e) {
          EXPECT_STREQ(e.what(), "The noise signals are all equal: their scatter cannot be estimated.");
          throw;
        }
      },
      InvalidArgument);
  // The test expects a single value, and on the log scale a negative value, each to be refused
  // with InvalidArgument. It does not check the message.
  EXPECT_THROW((void)fit_noise(vec({1.0})), InvalidArgument);
  EXPECT_THROW((void)fit_noise(vec({1.0, -1.0}), true), InvalidArgument);
}

TEST(FalseCalls, TradeoffTradesFalseCallsForSize) {
  const Example1 d = example1();
  const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.left = 100.0});
  const NoiseFit noise = fit_noise(vec({60, 80, 95, 110, 120, 70, 90, 130, 85, 100}));
  // The test expects at least 12 decisions, one exactly 150, and none below the floor of 100.
  const VectorXd decisions = tradeoff_decisions(f, noise, 150.0);
  ASSERT_GE(decisions.size(), 12);
  EXPECT_TRUE((decisions.array() == 150.0).any());
  EXPECT_GE(decisions.minCoeff(), 100.0);  // never below the floor
  const auto rows = false_call_tradeoff(f, noise, decisions);
  // Each higher decision must strictly lower the false-call rate and strictly raise a90. Each
  // upper bound must lie strictly beyond its estimate.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GT(rows[i].decision, rows[i - 1].decision);
    EXPECT_LT(rows[i].pfp, rows[i - 1].pfp);
    EXPECT_GT(rows[i].a90, rows[i - 1].a90);
    EXPECT_GT(rows[i].pfp_upper, rows[i].pfp);
    EXPECT_GT(rows[i].a90_95, rows[i].a90);
  }
}

TEST(TrialFigures, SignalFigureShowsCensoredPointsAndTheThreeLevels) {
  const Censored c;
  const SignalResponseFit f = fit_signal_response(c.size, c.signal, c.options);
  const auto ax = plot_signal_response(c.size, c.signal, f, 4.0, {.size_name = "Length", .signal_name = "Amplitude"});
  const auto scatters = ax->scatters();
  ASSERT_EQ(scatters.size(), 3u);
  // Scatter 0 holds the 7 measured rows, scatter 1 the left-censored rows (marker v) and scatter 2
  // the right-censored rows (marker ^). Both censored sets keep data order.
  EXPECT_EQ(scatters[0]->x.size(), 7u);  // measured
  EXPECT_EQ(scatters[1]->marker, "v");
  EXPECT_THAT(scatters[1]->y, ::testing::ElementsAre(0.5, 0.9));
  EXPECT_EQ(scatters[2]->marker, "^");
  EXPECT_THAT(scatters[2]->y, ::testing::ElementsAre(9.5, 9.0));
  std::vector<std::string> labels;
  for (const auto* l : ax->lines()) labels.push_back(l->label);
  // The labels print the levels 1.0, 9.0 and 4.0 without decimals, as "(1)", "(9)" and "(4)".
  EXPECT_THAT(labels, ::testing::IsSupersetOf({std::string("Floor (1)"), std::string("Saturation (9)"),
                                               std::string("Decision (4)"), std::string("Fitted Mean")}));
  // The fitted line at the smallest size is β0 + β1·a.
  const auto* mean = ax->lines()[0];
  // lines()[0] is expected to be the fitted mean; its first point is at the smallest size, 1.0.
  EXPECT_NEAR(mean->y.front(), f.beta0 + f.beta1 * 1.0, 1e-12);
  EXPECT_EQ(ax->xlabel(), "Length");
}

TEST(TrialFigures, PodFigureMarksTheBoundPoint) {
  const PodModel m{.link = Link::probit, .mu = 2.0, .sigma = 0.5, .covariance = Eigen::Matrix2d::Identity() * 0.01};
  const PodCurve c = wald_pod_curve(m, size_grid(0.5, 4.0, false, 50));
  const PodPoints p = wald_pod_points(m);
  const auto ax = plot_trials_pod(c, p, false, "95% Lower Bound (Wald)");
  ASSERT_EQ(ax->scatters().size(), 1u);
  // The single scatter point sits at (a90/95, 0.9).
  EXPECT_THAT(ax->scatters()[0]->x, ::testing::ElementsAre(p.a90_95));
  EXPECT_THAT(ax->scatters()[0]->y, ::testing::ElementsAre(0.9));
}

TEST(TrialFigures, PodFigureSaysWhenNoBoundExists) {
  // se(σ) = 1 > σ / 1.645: the Wald bound exists for no p.
  const PodModel m{.link = Link::probit, .mu = 2.0, .sigma = 0.5, .covariance = Eigen::Matrix2d::Identity()};
  const PodCurve c = wald_pod_curve(m, size_grid(0.5, 4.0, false, 20));
  // Every lower-bound value on the grid is NaN.
  EXPECT_TRUE(c.pod_lower.array().isNaN().all());
  const PodPoints p = wald_pod_points(m);
  EXPECT_TRUE(std::isnan(p.a90_95));
  const auto ax = plot_trials_pod(c, p, false, "95% Lower Bound (Wald)");
  // lines()[1] is expected to be the bound line, with ": none" appended to its label and no
  // scatter point drawn.
  EXPECT_EQ(ax->lines()[1]->label, "95% Lower Bound (Wald): none");
  EXPECT_TRUE(ax->scatters().empty());
}

TEST(FalseCalls, NoiseAndSignalOnOneScale) {
  const Example1 d = example1();
  // The fit is on the log signal scale, but the noise below is fitted on raw values.
  const SignalResponseFit f = fit_signal_response(d.size, d.signal, {.ylog = true});
  const NoiseFit linear = fit_noise(vec({60, 80, 95, 110}));
  try {
    (void)false_call_tradeoff(f, linear, vec({200.0}));
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "The noise fit and the signal-response fit must share the signal scale (ylog).");
  }
  // The decision grid must refuse the same scale mismatch.
  EXPECT_THROW((void)tradeoff_decisions(f, linear, 200.0), InvalidArgument);
}

}  // namespace
}  // namespace tessaron::trials
