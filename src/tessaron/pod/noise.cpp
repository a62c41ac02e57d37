#include "tessaron/pod/noise.hpp"

#include <boost/math/tools/minima.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tessaron/console.hpp"
#include "tessaron/errors.hpp"
#include "tessaron/format.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {
namespace {

// Rows of X_eval per block: bounds the m x n weight matrix held at once.
constexpr Eigen::Index kEvalBlock = 512;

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

// Squared Euclidean distances between the rows of A and B, by exact
// per-column differences (no |a|^2 + |b|^2 - 2ab cancellation).
void squared_distances(const Eigen::Ref<const Eigen::MatrixXd>& A, const Eigen::MatrixXd& B, Eigen::MatrixXd& D2) {
  D2.setZero(A.rows(), B.rows());
  for (Eigen::Index j = 0; j < A.cols(); ++j) {
    D2.array() += (A.col(j).replicate(1, B.rows()).rowwise() - B.col(j).transpose()).array().square();
  }
}

}  // namespace

void kernel_exp_inplace(Eigen::Ref<Eigen::MatrixXd> x) {
  // Exponents below this give exactly 0.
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
        if (exponent[i] < kUnderflow) col[b + i] = 0.0;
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
  const Eigen::VectorXd s = residuals.array().square();
  const double scale = -0.5 / (bandwidth * bandwidth);
  // The normal density's constant 1/(h sqrt(2 pi)) cancels in the ratio; a
  // row whose weights all vanish stays exactly zero without it.
  Eigen::VectorXd sigma(X_eval.rows());
  Eigen::MatrixXd W;
  for (Eigen::Index start = 0; start < X_eval.rows(); start += kEvalBlock) {
    const Eigen::Index m = std::min(kEvalBlock, X_eval.rows() - start);
    squared_distances(X_eval.middleRows(start, m), X, W);
    W *= scale;
    kernel_exp_inplace(W);
    const Eigen::VectorXd S = W.rowwise().sum();
    const Eigen::VectorXd num = W * s;
    for (Eigen::Index j = 0; j < m; ++j) {
      const double den = S(j) == 0.0 ? kZeroRowSum : S(j);
      sigma(start + j) = std::sqrt(num(j) / den);
    }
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
  const Eigen::VectorXd s = residuals.array().square();
  Eigen::MatrixXd D2;  // the distances do not depend on h: computed once
  squared_distances(X, X, D2);
  Eigen::MatrixXd W(D2.rows(), D2.cols());
  auto objective = [&](double h) {
    W = D2 * (-0.5 / (h * h));
    kernel_exp_inplace(W);
    W.diagonal().setZero();  // a point does not predict itself
    const Eigen::VectorXd S = W.rowwise().sum();
    const Eigen::VectorXd num = W * s;
    double sse = 0.0;
    for (Eigen::Index i = 0; i < s.size(); ++i) {
      const double pred = num(i) / (S(i) == 0.0 ? kZeroRowSum : S(i));
      sse += (s(i) - pred) * (s(i) - pred);
    }
    return sse / static_cast<double>(s.size());
  };
  std::uintmax_t max_iter = 200;
  // About 1e-8 relative precision in h: far below what the objective resolves.
  const auto [h, value] = boost::math::tools::brent_find_minima(objective, lo, hi, 27, max_iter);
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
