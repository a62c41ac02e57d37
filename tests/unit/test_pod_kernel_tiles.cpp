// Tiled kernel sums of the noise model against full-matrix references
// computed here: the leave-one-out objective, the bandwidth it chooses, the
// local standard deviations and the PoD curve built on them, for several
// thread counts; exact skipping of far data; the kernel weight itself.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <boost/math/tools/minima.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/kernel_tiles.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct Data {
  MatrixXd X;
  VectorXd y;
  VectorXd r;
};

// Length in [1, 10] and Angle in [0, 45] (the widest column), signal with
// a scatter that grows with both, residuals around the true mean. With
// `sorted`, the rows come in ascending Angle.
Data study_rows(Index n, bool sorted, std::uint64_t seed = 3) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> length(1.0, 10.0), angle(0.0, 45.0);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d{MatrixXd(n, 2), VectorXd(n), VectorXd(n)};
  for (Index i = 0; i < n; ++i) {
    d.X(i, 0) = length(rng);
    d.X(i, 1) = angle(rng);
  }
  if (sorted) {
    std::vector<Index> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Index{0});
    std::sort(order.begin(), order.end(), [&](Index a, Index b) { return d.X(a, 1) < d.X(b, 1); });
    const MatrixXd copy = d.X;
    for (Index i = 0; i < n; ++i) d.X.row(i) = copy.row(order[static_cast<std::size_t>(i)]);
  }
  for (Index i = 0; i < n; ++i) {
    const double mean = 1.0 + 0.8 * d.X(i, 0) - 0.03 * d.X(i, 1);
    d.r(i) = (0.1 + 0.04 * d.X(i, 0) + 0.004 * d.X(i, 1)) * z(rng);
    d.y(i) = mean + d.r(i);
  }
  return d;
}

// Full n x n weight matrix with the engine's per-pair arithmetic: squared
// distance over the columns in order (fused multiply-adds after the first),
// times -1/(2h^2), through kernel_weight.
MatrixXd full_weights(const MatrixXd& A, const MatrixXd& B, double h) {
  const double scale = -0.5 / (h * h);
  MatrixXd W(A.rows(), B.rows());
  for (Index j = 0; j < A.rows(); ++j) {
    for (Index k = 0; k < B.rows(); ++k) {
      double d = A(j, 0) - B(k, 0);
      double d2 = d * d;
      for (Index c = 1; c < A.cols(); ++c) {
        d = A(j, c) - B(k, c);
        d2 = std::fma(d, d, d2);
      }
      W(j, k) = kernel_tiles::kernel_weight(d2 * scale);
    }
  }
  return W;
}

// The objective as a full matrix with sums in row order, one term after
// another: the engine's definition, for data already sorted along the
// widest column.
double reference_objective(const MatrixXd& X, const VectorXd& r, double h) {
  MatrixXd W = full_weights(X, X, h);
  W.diagonal().setZero();
  const Index n = X.rows();
  double sse = 0.0;
  for (Index i = 0; i < n; ++i) {
    double S = 0.0, N = 0.0;
    for (Index k = 0; k < n; ++k) {
      S += W(i, k);
      N = std::fma(W(i, k), r(k) * r(k), N);
    }
    const double e = r(i) * r(i) - N / (S == 0.0 ? 1e-10 : S);
    sse = std::fma(e, e, sse);
  }
  return sse / static_cast<double>(n);
}

// The objective as it was computed before tiling: distances, std::exp
// weights, row sums and a matrix-vector product over whole matrices.
double matrix_objective(const MatrixXd& X, const VectorXd& r, double h) {
  const Index n = X.rows();
  MatrixXd W(n, n);
  for (Index i = 0; i < n; ++i) {
    for (Index k = 0; k < n; ++k) W(i, k) = std::exp(-(X.row(i) - X.row(k)).squaredNorm() / (2.0 * h * h));
  }
  W.diagonal().setZero();
  const VectorXd s = r.array().square();
  const VectorXd S = W.rowwise().sum();
  const VectorXd N = W * s;
  double sse = 0.0;
  for (Index i = 0; i < n; ++i) {
    const double pred = N(i) / (S(i) == 0.0 ? 1e-10 : S(i));
    sse += (s(i) - pred) * (s(i) - pred);
  }
  return sse / static_cast<double>(n);
}

// Local standard deviation over whole matrices with std::exp weights.
VectorXd matrix_local_std(const MatrixXd& X, const VectorXd& r, const MatrixXd& E, double h) {
  MatrixXd W(E.rows(), X.rows());
  for (Index j = 0; j < E.rows(); ++j) {
    for (Index k = 0; k < X.rows(); ++k) W(j, k) = std::exp(-(E.row(j) - X.row(k)).squaredNorm() / (2.0 * h * h));
  }
  const VectorXd S = W.rowwise().sum();
  const VectorXd N = W * r.array().square().matrix();
  VectorXd sigma(E.rows());
  for (Index j = 0; j < E.rows(); ++j) sigma(j) = std::sqrt(N(j) / (S(j) == 0.0 ? 1e-10 : S(j)));
  return sigma;
}

double brent_reference(const MatrixXd& X, const VectorXd& r) {
  const double R = largest_range(X);
  std::uintmax_t max_iter = 200;
  const auto [h, value] = boost::math::tools::brent_find_minima(
      [&](double b) { return reference_objective(X, r, b); }, 0.01 * R, 0.5 * R, 27, max_iter);
  (void)value;
  return std::clamp(h, 0.01 * R, 0.5 * R);
}

double relative(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

class ThreadCounts : public ::testing::TestWithParam<int> {
 protected:
  tbb::global_control threads_{tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(GetParam())};
};

TEST_P(ThreadCounts, ObjectiveIsTheFullMatrixSumAcrossBandwidths) {
  const Data d = study_rows(300, true);
  kernel_tiles::LeaveOneOutObjective objective(d.X, d.r.array().square());
  // From a bandwidth where most pairs are exact zeros to one where none is.
  for (double h : {0.05, 0.2, 0.44, 1.3, 4.0, 22.0}) {
    const double tiled = objective(h);
    EXPECT_EQ(tiled, reference_objective(d.X, d.r, h)) << "h = " << h;
    EXPECT_LE(relative(tiled, matrix_objective(d.X, d.r, h)), 1e-10) << "h = " << h;
  }
}

TEST_P(ThreadCounts, ChosenBandwidthIsTheReferenceMinimiser) {
  for (std::uint64_t seed : {3u, 8u}) {
    const Data d = study_rows(250 + 100 * static_cast<Index>(seed % 2), true, seed);
    const double h = optimise_bandwidth(d.X, d.r);
    EXPECT_EQ(h, brent_reference(d.X, d.r)) << "seed " << seed;
  }
}

TEST_P(ThreadCounts, UnsortedRowsGiveTheSameObjectiveToRounding) {
  const Data d = study_rows(300, false);
  kernel_tiles::LeaveOneOutObjective objective(d.X, d.r.array().square());
  for (double h : {0.3, 2.0, 9.0}) EXPECT_LE(relative(objective(h), matrix_objective(d.X, d.r, h)), 1e-10);
}

TEST_P(ThreadCounts, LocalStdMatchesTheFullMatrixFormAtDataAndElsewhere) {
  const Data d = study_rows(400, false);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> length(-2.0, 13.0), angle(-10.0, 60.0);
  MatrixXd E(157, 2);  // a partial last tile; some rows beyond the data
  for (Index j = 0; j < E.rows(); ++j) E.row(j) << length(rng), angle(rng);
  for (double h : {0.2, 1.1, 6.0}) {
    for (const MatrixXd* eval : {&d.X, static_cast<const MatrixXd*>(&E)}) {
      const VectorXd tiled = predict_local_std(d.X, d.r, *eval, h);
      const VectorXd ref = matrix_local_std(d.X, d.r, *eval, h);
      for (Index j = 0; j < eval->rows(); ++j) {
        if (ref(j) == 0.0) {
          EXPECT_EQ(tiled(j), 0.0) << "h = " << h << ", row " << j;
        } else {
          EXPECT_LE(relative(tiled(j), ref(j)), 1e-10) << "h = " << h << ", row " << j;
        }
      }
    }
  }
}

TEST_P(ThreadCounts, PodCurveMatchesTheOneBuiltOnReferenceNoiseModel) {
  const Data d = study_rows(300, true, 13);
  const PolynomialFit fit = fit_polynomial(d.X, d.y, 2);
  const MeanModel model(fit);
  const VectorXd residuals = d.y - fit.predict(d.X);

  const double h = optimise_bandwidth(d.X, residuals);
  const DistributionInfo dist = infer_best_distribution(residuals, d.X, h);

  const double h_ref = brent_reference(d.X, residuals);
  const VectorXd sigma_ref = matrix_local_std(d.X, residuals, d.X, h_ref);
  const VectorXd z = residuals.array() / sigma_ref.array();
  const DistributionInfo dist_ref = select_distribution_by_aic(std::span<const double>(z.data(), z.size()));
  ASSERT_EQ(dist.name, dist_ref.name);
  ASSERT_EQ(dist.params.size(), dist_ref.params.size());
  for (std::size_t k = 0; k < dist.params.size(); ++k) EXPECT_LE(relative(dist.params[k], dist_ref.params[k]), 1e-8);

  MatrixXd grid(40, 1);
  for (Index g = 0; g < grid.rows(); ++g) grid(g, 0) = 1.0 + 9.0 * static_cast<double>(g) / 39.0;
  const integration::NuisanceRanges nuisance{{"Angle", {0.0, 45.0}}};
  const integration::MultiDimPodOptions options{.n_mc_samples = 500, .feature_names = {"Length", "Angle"},
                                                .poi_names = {"Length"}};
  const auto curve = integration::compute_multi_dim_pod(grid, nuisance, model, d.X, residuals, h, dist, 6.0, options);
  const auto ref = integration::compute_multi_dim_pod(grid, nuisance, model, d.X, residuals, h_ref, dist_ref, 6.0, options);
  for (Index g = 0; g < grid.rows(); ++g) {
    EXPECT_NEAR(curve.pod(g), ref.pod(g), 1e-10 * std::max(std::abs(ref.pod(g)), 1e-3)) << "grid point " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts, ::testing::Values(1, 2, 4));

// Tiled sums against full-matrix sums in row order, bit for bit.
void expect_full_matrix_sums(const MatrixXd& X, const VectorXd& v, double h, bool loo) {
  const kernel_tiles::SortedData data(X, v);
  ASSERT_EQ(data.order()[0], 0);  // X comes sorted along its widest column
  VectorXd den(X.rows()), num(X.rows()), self_den(X.rows()), self_num(X.rows());
  kernel_tiles::kernel_sums(data, data.coords(), h, loo, den, num);
  VectorXd pad_den(data.padded_coords().rows()), pad_num(data.padded_coords().rows());
  kernel_tiles::self_kernel_sums(data, h, loo, self_den, self_num, pad_den, pad_num);
  MatrixXd W = full_weights(X, X, h);
  if (loo) W.diagonal().setZero();
  for (Index i = 0; i < X.rows(); ++i) {
    double S = 0.0, N = 0.0;
    for (Index k = 0; k < X.rows(); ++k) {
      S += W(i, k);
      N = std::fma(W(i, k), v(k), N);
    }
    EXPECT_EQ(den(i), S) << "h = " << h << ", row " << i;
    EXPECT_EQ(num(i), N) << "h = " << h << ", row " << i;
    EXPECT_EQ(self_den(i), S) << "symmetric, h = " << h << ", row " << i;
    EXPECT_EQ(self_num(i), N) << "symmetric, h = " << h << ", row " << i;
  }
}

TEST(KernelTiles, TinyBandwidthSkipsExactZerosOnly) {
  // Rows every 0.25 over [0, 150): at h = 0.01 and 0.1 nearly every pair is
  // an exact zero and nearly every tile pair is skipped.
  MatrixXd X(600, 2);
  VectorXd v(600);
  for (Index k = 0; k < 600; ++k) {
    X(k, 0) = 0.25 * static_cast<double>(k);
    X(k, 1) = std::fmod(0.37 * static_cast<double>(k), 3.0);
    v(k) = 1.0 + 0.5 * std::sin(0.1 * static_cast<double>(k));
  }
  for (double h : {0.01, 0.1, 2.0}) {
    for (bool loo : {false, true}) expect_full_matrix_sums(X, v, h, loo);
  }
}

TEST(KernelTiles, WeightsJustInsideTheZeroDistanceAreKept) {
  // h = 1. Row 0 at (0, 0) shares its tile with rows 1..31 at (1e-4 j, 50 j),
  // whose weights to it are exact zeros; its only positive weights are the
  // subnormal ones of 40 rows at distance 38.598 to 38.602 along the first
  // column (exponents about -744.9, just above the zero at -745.13), in the
  // next tiles. Far rows keep the first column the widest.
  MatrixXd X(272, 2);
  for (Index j = 0; j < 32; ++j) X.row(j) << 1e-4 * static_cast<double>(j), 50.0 * static_cast<double>(j);
  for (Index i = 0; i < 40; ++i) X.row(32 + i) << 38.598 + 1e-4 * static_cast<double>(i), 0.0;
  for (Index i = 0; i < 200; ++i) X.row(72 + i) << 100.0 + 50.0 * static_cast<double>(i), 0.0;
  const VectorXd v = VectorXd::LinSpaced(X.rows(), 1.0, 2.0);
  for (bool loo : {false, true}) expect_full_matrix_sums(X, v, 1.0, loo);

  const kernel_tiles::SortedData data(X, v);
  VectorXd den(X.rows()), num(X.rows());
  kernel_tiles::kernel_sums(data, data.coords(), 1.0, true, den, num);
  EXPECT_GT(den(0), 0.0);
  EXPECT_LT(den(0), 1e-300);
  const double w_near = kernel_tiles::kernel_weight(-0.5 * 38.60 * 38.60);
  EXPECT_GT(w_near, 0.0);
  EXPECT_EQ(kernel_tiles::kernel_weight(-0.5 * 38.61 * 38.61), 0.0);
}

TEST(KernelTiles, WeightIsTheExponentialWithItsExactZero) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-746.0, 0.0);
  auto ulps = [](double a, double b) {
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return std::abs(ia - ib);
  };
  for (int i = 0; i < 200000; ++i) {
    const double x = i % 2 == 0 ? u(rng) : -std::ldexp(u(rng) / -746.0, -static_cast<int>(rng() % 50));
    ASSERT_LE(ulps(kernel_tiles::kernel_weight(x), std::exp(x)), 1) << x;
  }
  EXPECT_EQ(kernel_tiles::kernel_weight(0.0), 1.0);
  EXPECT_EQ(kernel_tiles::kernel_weight(-0.0), 1.0);
  EXPECT_EQ(kernel_tiles::kernel_weight(kernel_tiles::kZeroExponent), 0.0);
  EXPECT_EQ(std::exp(kernel_tiles::kZeroExponent), 0.0);
  EXPECT_GT(kernel_tiles::kernel_weight(std::nextafter(kernel_tiles::kZeroExponent, 0.0)), 0.0);
  EXPECT_EQ(kernel_tiles::kernel_weight(-800.0), 0.0);
  // The same exact zero as the kernel factors of the PoD integration.
  Eigen::MatrixXd edge(2, 1);
  edge << kernel_tiles::kZeroExponent, std::nextafter(kernel_tiles::kZeroExponent, 0.0);
  kernel_exp_inplace(edge);
  EXPECT_EQ(edge(0), 0.0);
  EXPECT_GT(edge(1), 0.0);
  EXPECT_EQ(edge(1), kernel_tiles::kernel_weight(std::nextafter(kernel_tiles::kZeroExponent, 0.0)));
  EXPECT_EQ(kernel_tiles::kernel_weight(-std::numeric_limits<double>::infinity()), 0.0);
}

TEST(KernelTiles, SortsAlongTheWidestColumnKeepingTiesInRowOrder) {
  MatrixXd X(4, 2);
  X << 0.0, 5.0,   //
      1.0, 1.0,    //
      0.5, 5.0,    //
      0.2, -3.0;
  const kernel_tiles::SortedData data(X, VectorXd::LinSpaced(4, 1.0, 4.0));
  EXPECT_EQ(data.sort_column(), 1);
  EXPECT_EQ(data.order(), (std::vector<Index>{3, 1, 0, 2}));
  EXPECT_EQ(data.values(), (VectorXd(4) << 4.0, 2.0, 1.0, 3.0).finished());
}

}  // namespace
}  // namespace tessaron::pod
