/*
 * Computes per-row leverage h and q = sum of squared hat-matrix entries for a fitted mean model,
 * choosing the path by model type. A polynomial's h comes from a column-pivoted QR of its centred,
 * normalised terms, plus 1/n, with q equal to h. Kriging forms I - H from the inverse of K + alpha
 * I. Residual shares and factors build on resampled_residual_share with c = m2 = 1.
 */
#include "tessaron/pod/leverage.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>

#include "tessaron/base/errors.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// As least_squares_with_intercept: centred term columns brought to unit
// norm, a column that centring leaves at round-off level dropped, and the
// rank decided by a column-pivoted QR.
VectorXd polynomial_hat_diagonal(const PolynomialFit& fit, const MatrixXd& X) {
  const Index n = X.rows();
  MatrixXd T = expand_terms(fit.scaling.apply(X), fit.degree);
  const MatrixXd raw = T;
  T = T.rowwise() - T.colwise().mean();
  for (Index j = 0; j < T.cols(); ++j) {
    const double centred = T.col(j).norm();
    // A column that centring reduces to round-off (such as a constant term) is zeroed so the QR
    // rank leaves it out.
    if (centred > 0.0 && std::isfinite(centred) && centred > 1e-12 * raw.col(j).norm()) {
      T.col(j) /= centred;
    } else {
      T.col(j).setZero();
    }
  }
  const Eigen::ColPivHouseholderQR<MatrixXd> qr(T);
  const Index rank = qr.rank();
  VectorXd h = VectorXd::Constant(n, 1.0 / static_cast<double>(n));
  if (rank > 0) {
    // The first rank columns of Q span the centred design, so their squared row norms give the
    // projection's diagonal.
    const MatrixXd Q = qr.householderQ() * MatrixXd::Identity(n, rank);
    h += Q.rowwise().squaredNorm();
  }
  return h;
}

Leverage kriging_leverage(const KrigingFit& fit, const MatrixXd& X) {
  if (X.rows() != fit.X_train.rows() || X != fit.X_train) {
    throw InvalidArgument("The leverage of a Kriging fit is known only at its training rows");
  }
  const Index n = X.rows();
  MatrixXd A = kriging_kernel_matrix(X, fit.kernel);
  A.diagonal().array() += fit.alpha;
  const Eigen::LDLT<MatrixXd> ldlt(A);
  // M = I - H = alpha A^-1 (I - J/n): A^-1 with its row means taken off.
  MatrixXd M = ldlt.solve(MatrixXd::Identity(n, n));
  const VectorXd row_means = M.rowwise().mean();
  // Subtracting each row's mean multiplies M on the right by I - J/n.
  M.colwise() -= row_means;
  M *= fit.alpha;
  Leverage out;
  out.h = 1.0 - M.diagonal().array();
  // sum_j H_ij^2 = 1 - 2 M_ii + sum_j M_ij^2.
  out.q = 1.0 - 2.0 * M.diagonal().array() + M.rowwise().squaredNorm().array();
  return out;
}

}  // namespace

Leverage leverage_of(const MeanModel& model, const Eigen::MatrixXd& X) {
  Leverage out;
  if (const auto* poly = model.polynomial()) {
    // Clamping to [0, 1] absorbs round-off outside a projection's range.
    out.h = polynomial_hat_diagonal(*poly, X).cwiseMax(0.0).cwiseMin(1.0);
    out.q = out.h;
  } else if (const auto* kriging = model.kriging()) {
    out = kriging_leverage(*kriging, X);
  } else {
    throw InvalidArgument("The leverage needs a fitted mean model");
  }
  return out;
}

double resampled_residual_share(double h, double q, double c, double m2) {
  return (1.0 - c * h) * (1.0 - c * h) + m2 * (q - h * h);
}

Eigen::VectorXd Leverage::residual_share() const {
  VectorXd share(h.size());
  for (Index i = 0; i < h.size(); ++i) share(i) = resampled_residual_share(h(i), q(i), 1.0, 1.0);
  return share;
}

Eigen::VectorXd Leverage::factors() const {
  const VectorXd share = residual_share();
  VectorXd f(share.size());
  // For example, a share of 0.25 gives the factor 2.
  for (Index i = 0; i < share.size(); ++i) f(i) = share(i) > 1e-6 ? 1.0 / std::sqrt(share(i)) : 1.0;
  return f;
}

}  // namespace tessaron::pod
