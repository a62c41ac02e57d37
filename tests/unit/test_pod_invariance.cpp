// Results that must not depend on the units of an input or on an offset
// added to it: polynomial fits and their scores, the diagnostics' fits,
// Kriging distances and kernels, the noise model and the whole analysis.
// Also the far tail of the kernel exponential.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tessaron/base/console.hpp"
#include "tessaron/design/diagnostics.hpp"
#include "tessaron/pod/kriging.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/pod/polynomial.hpp"
#include "tessaron/study/core.hpp"

namespace tp = tessaron::pod;
using tp::ModelKey;

namespace {

double rel_diff(double a, double b) {
  if (a == b) return 0.0;
  return std::abs(a - b) / std::max(std::abs(a), std::abs(b));
}

// Three inputs on [0, 1] (x2 with 1024ths only, see shifted_data), a smooth
// signal with interactions and uniform scatter.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
};

Data three_inputs(Eigen::Index n, unsigned seed = 11) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{Eigen::MatrixXd(n, 3), Eigen::VectorXd(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    const double a = u(rng), b = u(rng), c = std::round(1024.0 * u(rng)) / 1024.0;
    d.X.row(i) << a, b, c;
    d.y(i) = 2.0 + std::sin(3.0 * a) + b * c - 0.5 * c * c + 0.2 * (u(rng) - 0.5);
  }
  return d;
}

// --- polynomials -------------------------------------------------------------

class PolynomialUnits : public ::testing::TestWithParam<double> {};

TEST_P(PolynomialUnits, ScoresDegreeAndPredictionsDoNotDependOnTheUnitOfAnInput) {
  const double factor = GetParam();
  const Data d = three_inputs(60);
  Data scaled = d;
  scaled.X.col(0) *= factor;
  tessaron::console::ConsoleCapture quiet;
  const auto a = tp::fit_all_robust_mean_models(d.X, d.y);
  const auto b = tp::fit_all_robust_mean_models(scaled.X, scaled.y);

  Eigen::MatrixXd probes(4, 3);
  probes << 0.1, 0.2, 0.3, 0.5, 0.5, 0.5, 0.9, 0.05, 0.7, 0.33, 0.8, 0.95;
  Eigen::MatrixXd scaled_probes = probes;
  scaled_probes.col(0) *= factor;
  ModelKey best_a = ModelKey::polynomial(1), best_b = ModelKey::polynomial(1);
  for (int degree = 1; degree <= 10; ++degree) {
    const auto key = ModelKey::polynomial(degree);
    SCOPED_TRACE(degree);
    EXPECT_LT(rel_diff(a.cv_scores.at(key), b.cv_scores.at(key)), 1e-8);
    if (a.cv_scores.at(key) < a.cv_scores.at(best_a)) best_a = key;
    if (b.cv_scores.at(key) < b.cv_scores.at(best_b)) best_b = key;
    const Eigen::VectorXd pa = a.fitted_models.at(key).predict(probes);
    const Eigen::VectorXd pb = b.fitted_models.at(key).predict(scaled_probes);
    for (Eigen::Index i = 0; i < pa.size(); ++i) EXPECT_LT(rel_diff(pa(i), pb(i)), 1e-8) << i;
  }
  EXPECT_EQ(best_a, best_b);
}

INSTANTIATE_TEST_SUITE_P(Factors, PolynomialUnits, ::testing::Values(1e6, 1e-6, -1e6));

TEST(PolynomialUnits, CubicInHertzIsRecoveredWithItsRawCoefficients) {
  // y = 1 + 3 b + 2e-9 f - 4e-18 f^2 b + 5e-27 f^3: f in Hz (1e6 .. 1e9),
  // b in [0, 1]. Solved on raw monomials, the b terms drowned below the
  // rank threshold of the f terms.
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> uf(1e6, 1e9), ub(0.0, 1.0);
  const Eigen::Index n = 40;
  Eigen::MatrixXd X(n, 2);
  Eigen::VectorXd y(n);
  auto truth = [](double f, double b) { return 1.0 + 3.0 * b + 2e-9 * f - 4e-18 * f * f * b + 5e-27 * f * f * f; };
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = uf(rng);
    X(i, 1) = ub(rng);
    y(i) = truth(X(i, 0), X(i, 1));
  }
  const tp::PolynomialFit fit = tp::fit_polynomial(X, y, 3);
  Eigen::MatrixXd probe(2, 2);
  probe << 3.3e8, 0.25, 9.1e8, 0.8;
  const Eigen::VectorXd p = fit.predict(probe);
  EXPECT_NEAR(p(0), truth(3.3e8, 0.25), 1e-9 * std::abs(truth(3.3e8, 0.25)));
  EXPECT_NEAR(p(1), truth(9.1e8, 0.8), 1e-9 * std::abs(truth(9.1e8, 0.8)));
  // Terms of (f, b) at degree 3: 1, f, b, f^2, f b, b^2, f^3, f^2 b, f b^2, b^3.
  double intercept = 0.0;
  const Eigen::VectorXd raw = fit.raw_coefficients(intercept);
  const double want[10] = {0.0, 2e-9, 3.0, 0.0, 0.0, 0.0, 5e-27, -4e-18, 0.0, 0.0};
  const double unit[10] = {1, 1e-9, 1, 1e-18, 1e-9, 1, 1e-27, 1e-18, 1e-9, 1};  // coefficient scale of each term
  EXPECT_NEAR(intercept, 1.0, 1e-6);
  for (int t = 0; t < 10; ++t) EXPECT_NEAR(raw(t) / unit[t], want[t] / unit[t], 1e-5) << t;
}

TEST(PolynomialUnits, DuplicateColumnsShareTheWeightEquallyWhateverTheirUnits) {
  // Two copies of one input, the second in other units: the design is
  // rank deficient; the minimum-norm answer of the scaled system gives the
  // copies equal weight in scaled terms, so y = 4 x splits as 2 x + 2 x.
  const Eigen::Index n = 12;
  Eigen::MatrixXd X(n, 2);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = static_cast<double>(i);
    X(i, 1) = 1e6 * static_cast<double>(i) + 3e7;
    y(i) = 4.0 * static_cast<double>(i) + 1.0;
  }
  const tp::PolynomialFit fit = tp::fit_polynomial(X, y, 1);
  double intercept = 0.0;
  const Eigen::VectorXd raw = fit.raw_coefficients(intercept);
  EXPECT_NEAR(raw(1), 2.0, 1e-9);
  EXPECT_NEAR(raw(2), 2e-6, 1e-15);
  EXPECT_NEAR(intercept, 1.0 - 2e-6 * 3e7, 1e-7);
  Eigen::MatrixXd probe(1, 2);
  probe << 20.0, 2e7 + 3e7;
  EXPECT_NEAR(fit.predict(probe)(0), 81.0, 1e-9);
}

TEST(PolynomialUnits, DiagnosticsFitAndBootstrapDoNotDependOnUnits) {
  // The same 60 rows with the frequency in MHz and in Hz.
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> uf(1.0, 1000.0), ud(0.0, 2.0), e(-0.3, 0.3);
  std::vector<double> f_mhz(60), f_hz(60), depth(60), s(60);
  for (std::size_t i = 0; i < 60; ++i) {
    f_mhz[i] = uf(rng);
    f_hz[i] = f_mhz[i] * 1e6;
    depth[i] = ud(rng);
    s[i] = 1.0 + depth[i] * depth[i] + 0.001 * f_mhz[i] + e(rng);
  }
  using tessaron::DataTable;
  const DataTable mhz = DataTable::from_numeric_columns({{"f", f_mhz}, {"d", depth}, {"s", s}});
  const DataTable hz = DataTable::from_numeric_columns({{"f", f_hz}, {"d", depth}, {"s", s}});
  namespace td = tessaron::diagnostics;
  const auto fit_mhz = td::_check_model_fit(mhz, {"f", "d"}, "s");
  const auto fit_hz = td::_check_model_fit(hz, {"f", "d"}, "s");
  EXPECT_EQ(fit_mhz.mean_r2_score, fit_hz.mean_r2_score);
  EXPECT_GT(fit_hz.mean_r2_score, 0.5);  // depth^2 explains most of the spread
  const auto boot_mhz = td::_check_bootstrap_convergence(mhz, {"f", "d"}, "s");
  const auto boot_hz = td::_check_bootstrap_convergence(hz, {"f", "d"}, "s");
  EXPECT_EQ(boot_mhz.avg_relative_width, boot_hz.avg_relative_width);
  EXPECT_EQ(boot_mhz.max_relative_width, boot_hz.max_relative_width);
}

// --- distances under an offset -------------------------------------------------

TEST(OffsetInvariance, SquaredDistancesAreExactDifferences) {
  Eigen::MatrixXd A(2, 2), B(1, 2);
  A << 1e7 + 0.5, 3.0, 1e7 + 0.25, 1.0;
  B << 1e7 + 0.75, 2.0;
  const Eigen::MatrixXd d2 = tp::squared_distances(A, B);
  EXPECT_EQ(d2(0, 0), 0.0625 + 1.0);
  EXPECT_EQ(d2(1, 0), 0.25 + 1.0);
  const Eigen::MatrixXd self = tp::squared_distances(A, A);
  EXPECT_EQ(self(0, 0), 0.0);
  EXPECT_EQ(self(0, 1), 0.0625 + 4.0);
}

TEST(OffsetInvariance, KrigingKernelAndPredictionsIgnoreAnOffset) {
  // Inputs on 1/1024 steps: adding 1e7 is exact, so the differences, and
  // with them everything downstream, are the same numbers.
  Data d = three_inputs(50);
  d.X.col(0) = (d.X.col(0) * 1024.0).array().round() / 1024.0;
  d.X.col(1) = (d.X.col(1) * 1024.0).array().round() / 1024.0;
  Data shifted = d;
  shifted.X.col(1).array() += 1e7;
  const tp::KrigingFit a = tp::fit_kriging(d.X, d.y);
  const tp::KrigingFit b = tp::fit_kriging(shifted.X, shifted.y);
  EXPECT_EQ(a.kernel.constant, b.kernel.constant);
  EXPECT_EQ(a.kernel.length_scale, b.kernel.length_scale);
  Eigen::MatrixXd probe(2, 3);
  probe << 0.25, 0.5, 0.125, 0.75, 0.375, 0.625;
  Eigen::MatrixXd shifted_probe = probe;
  shifted_probe.col(1).array() += 1e7;
  const Eigen::VectorXd pa = a.predict(probe), pb = b.predict(shifted_probe);
  EXPECT_EQ(pa(0), pb(0));
  EXPECT_EQ(pa(1), pb(1));
}

// The whole analysis with one input shifted by 1e7.
class StudyOffset : public ::testing::TestWithParam<const char*> {};

tessaron::DataTable offset_study_data(double offset) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  std::vector<double> L(120), A(120), S(120);
  for (std::size_t i = 0; i < L.size(); ++i) {
    L[i] = std::round(1024.0 * (0.5 + 4.5 * u(rng))) / 1024.0;
    A[i] = std::round(1024.0 * 30.0 * u(rng)) / 1024.0;
    S[i] = 2.0 * L[i] - 0.05 * A[i] + (0.2 + 0.1 * L[i]) * e(rng);
    A[i] += offset;
  }
  return tessaron::DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Signal", S}});
}

TEST_P(StudyOffset, NothingChangesWhenAnInputIsShifted) {
  using tessaron::SimulationStudy;
  tessaron::console::ConsoleCapture quiet;
  auto run = [&](double offset) {
    SimulationStudy s;
    s.add_data(offset_study_data(offset), {.outcome_col = "Signal"});
    return s.pod("Length", 4.0, {.nuisance_cols = {"Angle"}, .n_boot = 0, .model_override = GetParam()});
  };
  const auto a = run(0.0);
  const auto b = run(1e7);
  EXPECT_EQ(a.mean_model.key(), b.mean_model.key());
  if (const auto* ka = a.mean_model.kriging()) {
    const auto* kb = b.mean_model.kriging();
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(ka->kernel.constant, kb->kernel.constant);
    EXPECT_EQ(ka->kernel.length_scale, kb->kernel.length_scale);
    EXPECT_EQ(ka->kernel.noise_ratio, kb->kernel.noise_ratio);
  }
  EXPECT_LT(rel_diff(a.bandwidth, b.bandwidth), 1e-8);
  EXPECT_EQ(a.dist_info.name, b.dist_info.name);
  ASSERT_EQ(a.dist_info.params.size(), b.dist_info.params.size());
  for (std::size_t k = 0; k < a.dist_info.params.size(); ++k) {
    EXPECT_NEAR(a.dist_info.params[k], b.dist_info.params[k], 1e-8 * (1.0 + std::abs(a.dist_info.params[k])));
  }
  ASSERT_EQ(a.curves.pod.size(), b.curves.pod.size());
  for (Eigen::Index g = 0; g < a.curves.pod.size(); ++g) EXPECT_NEAR(a.curves.pod(g), b.curves.pod(g), 1e-8) << g;
  ASSERT_TRUE(std::isfinite(a.a90_95));
  EXPECT_NEAR(a.a90_95, b.a90_95, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Models, StudyOffset, ::testing::Values("kriging", "polynomial"));

// --- the far tail of the kernel exponential ------------------------------------

TEST(KernelTail, MatchesStdExpDownToUnderflow) {
  std::vector<double> exps;
  for (double x = 0.0; x >= -760.0; x -= 0.37) exps.push_back(x);
  for (double x : {-708.9, -709.0, -709.1, -720.0, -740.0, -744.4, -745.1, -745.2, -800.0, -1e300}) exps.push_back(x);
  Eigen::MatrixXd m = Eigen::Map<Eigen::VectorXd>(exps.data(), static_cast<Eigen::Index>(exps.size()));
  tp::kernel_exp_inplace(m);
  for (std::size_t i = 0; i < exps.size(); ++i) {
    const double want = std::exp(exps[i]);
    if (exps[i] < -709.0) {
      EXPECT_EQ(m(static_cast<Eigen::Index>(i)), want) << exps[i];  // subnormal, or 0 only past underflow
    } else {
      EXPECT_LE(rel_diff(m(static_cast<Eigen::Index>(i)), want), 4 * std::numeric_limits<double>::epsilon()) << exps[i];
    }
  }
  EXPECT_GT(m(static_cast<Eigen::Index>(exps.size() - 7)), 0.0);  // -740 still weighs
}

TEST(KernelTail, LocalStdStaysFiniteThirtyEightBandwidthsAway) {
  // One data point, residual 1.5: sigma anywhere is 1.5 while the weight is
  // representable at all (beyond about 38.6 bandwidths it underflows to 0).
  Eigen::MatrixXd X(1, 1);
  X << 0.0;
  Eigen::VectorXd r(1);
  r << 1.5;
  Eigen::MatrixXd at(3, 1);
  at << 37.8, 38.2, 38.7;
  const Eigen::VectorXd sigma = tp::predict_local_std(X, r, at, 1.0);
  EXPECT_NEAR(sigma(0), 1.5, 1e-6);
  EXPECT_NEAR(sigma(1), 1.5, 1e-5);  // subnormal weights carry fewer digits
  EXPECT_EQ(sigma(2), 0.0);
}

}  // namespace
