#include "tessaron/pod/noise.hpp"

#include <boost/math/tools/minima.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/pod/kernel_tiles.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {
namespace {

// Replacement of a row sum that is exactly zero (no data within reach).
constexpr double kZeroRowSum = 1e-10;

void require_positive_bandwidth(double bandwidth) {
  if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
    throw InvalidArgument(fmt::format("Bandwidth must be a positive number, got {}", repr(bandwidth)));
  }
}

void require_finite_data(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals) {
  if (X.rows() != residuals.size()) {
    throw InvalidArgument(
        fmt::format("Noise model needs one residual per data row (rows {}, residuals {})", X.rows(), residuals.size()));
  }
  if (!X.allFinite() || !residuals.allFinite()) {
    throw InvalidArgument("Noise model data rows and residuals must be finite numbers");
  }
}

}  // namespace

void kernel_exp_inplace(Eigen::Ref<Eigen::MatrixXd> x) {
  // Below this exponent the SIMD exp is not exact (it clamps instead of
  // going subnormal); those entries are recomputed by std::exp, which gives
  // the subnormal weights down to about -745 and 0 only past that.
  constexpr double kUnderflow = -709.0;
  constexpr Eigen::Index kBlock = 256;
  alignas(64) double exponent[kBlock];
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    double* col = x.col(j).data();
    for (Eigen::Index b = 0; b < x.rows(); b += kBlock) {
      const Eigen::Index len = std::min(kBlock, x.rows() - b);
      Eigen::Map<Eigen::ArrayXd> a(col + b, len);
      Eigen::Map<Eigen::ArrayXd>(exponent, len) = a;
      a = a.exp();
      for (Eigen::Index i = 0; i < len; ++i) {
        if (exponent[i] < kUnderflow) col[b + i] = std::exp(exponent[i]);
      }
    }
  }
}

double largest_range(const Eigen::MatrixXd& X) {
  if (X.rows() == 0 || X.cols() == 0) return 0.0;
  return (X.colwise().maxCoeff() - X.colwise().minCoeff()).maxCoeff();
}

Eigen::VectorXd predict_local_std(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                  const Eigen::MatrixXd& X_eval, double bandwidth) {
  require_positive_bandwidth(bandwidth);
  require_finite_data(X, residuals);
  if (X_eval.cols() != X.cols()) {
    throw InvalidArgument(
        fmt::format("Evaluation rows have {} columns, the noise model's data {}", X_eval.cols(), X.cols()));
  }
  const kernel_tiles::SortedData data(X, residuals.array().square());
  Eigen::VectorXd sigma(X_eval.rows());
  // The normal density's constant 1/(h sqrt(2 pi)) cancels in the ratio; a
  // row whose weights all vanish stays exactly zero without it.
  auto ratio = [](double num, double den) { return std::sqrt(num / (den == 0.0 ? kZeroRowSum : den)); };
  if (X_eval.rows() == X.rows() && X_eval == X) {
    // At the data points themselves: each pair's weight serves both rows.
    const Eigen::Index n = X.rows(), padded = data.padded_coords().rows();
    Eigen::VectorXd den(n), num(n), pad_den(padded), pad_num(padded);
    kernel_tiles::self_kernel_sums(data, bandwidth, false, den, num, pad_den, pad_num);
    for (Eigen::Index k = 0; k < n; ++k) sigma(data.order()[static_cast<std::size_t>(k)]) = ratio(num(k), den(k));
    return sigma;
  }
  // Rows holding NaN give NaN. The others are taken in order along the
  // data's sort column, so that each tile of rows skips the far data.
  const Eigen::Index sc = data.sort_column();
  std::vector<Eigen::Index> rows;
  rows.reserve(static_cast<std::size_t>(X_eval.rows()));
  for (Eigen::Index j = 0; j < X_eval.rows(); ++j) {
    if (!X_eval.row(j).array().isNaN().any()) rows.push_back(j);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](Eigen::Index a, Eigen::Index b) { return X_eval(a, sc) < X_eval(b, sc); });
  const auto m = static_cast<Eigen::Index>(rows.size());
  Eigen::MatrixXd E(m, X_eval.cols());
  for (Eigen::Index t = 0; t < m; ++t) E.row(t) = X_eval.row(rows[static_cast<std::size_t>(t)]);
  Eigen::VectorXd den(m), num(m);
  kernel_tiles::kernel_sums(data, E, bandwidth, false, den, num);
  sigma.setConstant(std::numeric_limits<double>::quiet_NaN());
  for (Eigen::Index t = 0; t < m; ++t) sigma(rows[static_cast<std::size_t>(t)]) = ratio(num(t), den(t));
  return sigma;
}

Eigen::VectorXd local_std_without_own_residual(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals,
                                               double bandwidth) {
  const Eigen::VectorXd with_own = predict_local_std(X, residuals, X, bandwidth);  // also checks the arguments
  const kernel_tiles::SortedData data(X, residuals.array().square());
  const Eigen::Index n = X.rows(), padded = data.padded_coords().rows();
  Eigen::VectorXd den(n), num(n), pad_den(padded), pad_num(padded);
  kernel_tiles::self_kernel_sums(data, bandwidth, true, den, num, pad_den, pad_num);
  Eigen::VectorXd sigma(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index row = data.order()[static_cast<std::size_t>(k)];
    sigma(row) = den(k) > 0.0 ? std::sqrt(num(k) / den(k)) : with_own(row);
  }
  return sigma;
}

double optimise_bandwidth(const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals, const BandwidthOptions& options) {
  require_finite_data(X, residuals);
  const double R = largest_range(X);
  if (!(R > 0.0)) {
    throw InvalidArgument("Cannot choose a bandwidth: every input column is constant (largest range 0)");
  }
  const double lo = options.min_ratio * R, hi = options.max_ratio * R;
  if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) {
    throw InvalidArgument(fmt::format("Bandwidth ratios must satisfy 0 < min_ratio < max_ratio, got {} and {}",
                                      repr(options.min_ratio), repr(options.max_ratio)));
  }
  // Kernel sums in tiles over the rows sorted once: no n x n matrix, and
  // nothing allocated per evaluation.
  kernel_tiles::LeaveOneOutObjective objective(X, residuals.array().square());
  std::uintmax_t max_iter = 200;
  // About 1e-8 relative precision in h: far below what the objective resolves.
  const auto [h, value] = boost::math::tools::brent_find_minima([&](double h) { return objective(h); }, lo, hi, 27, max_iter);
  (void)value;
  return std::clamp(h, lo, hi);
}

VarianceModel fit_variance_model(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MeanModel& mean_model,
                                 const VarianceModelOptions& options) {
  if (X.rows() != y.size()) {
    throw InvalidArgument(fmt::format("Noise model needs one outcome per data row (rows {}, outcomes {})", X.rows(), y.size()));
  }
  VarianceModel out;
  out.residuals = y - mean_model.predict(X);
  if (options.auto_bandwidth) {
    console::print("   -> Optimizing bandwidth via LOO-CV...");
    out.bandwidth = optimise_bandwidth(X, out.residuals);
  } else {
    out.bandwidth = options.bandwidth_ratio * largest_range(X);
    require_positive_bandwidth(out.bandwidth);
  }
  return out;
}

}  // namespace tessaron::pod
