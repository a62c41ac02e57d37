#include "tessaron/pod/leverage.hpp"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>

#include "tessaron/errors.hpp"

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
    const MatrixXd Q = qr.householderQ() * MatrixXd::Identity(n, rank);
    h += Q.rowwise().squaredNorm();
  }
  return h;
}

VectorXd kriging_hat_diagonal(const KrigingFit& fit, const MatrixXd& X) {
  if (X.rows() != fit.X_train.rows() || X != fit.X_train) {
    throw InvalidArgument("The leverage of a Kriging fit is known only at its training rows");
  }
  const Index n = X.rows();
  MatrixXd A = kriging_kernel_matrix(X, fit.kernel);
  A.diagonal().array() += fit.alpha;
  const Eigen::LDLT<MatrixXd> ldlt(A);
  const MatrixXd Ainv = ldlt.solve(MatrixXd::Identity(n, n));
  const VectorXd row_sums = Ainv.rowwise().sum();
  VectorXd h = 1.0 - fit.alpha * (Ainv.diagonal() - row_sums / static_cast<double>(n)).array();
  return h;
}

}  // namespace

Eigen::VectorXd hat_diagonal(const MeanModel& model, const Eigen::MatrixXd& X) {
  VectorXd h;
  if (const auto* poly = model.polynomial()) {
    h = polynomial_hat_diagonal(*poly, X);
  } else if (const auto* kriging = model.kriging()) {
    h = kriging_hat_diagonal(*kriging, X);
  } else {
    throw InvalidArgument("The leverage needs a fitted mean model");
  }
  return h.cwiseMax(0.0).cwiseMin(1.0);
}

Eigen::VectorXd leverage_factors(const MeanModel& model, const Eigen::MatrixXd& X) {
  const VectorXd h = hat_diagonal(model, X);
  VectorXd f(h.size());
  for (Index i = 0; i < h.size(); ++i) {
    const double rest = 1.0 - h(i);
    f(i) = rest > 1e-6 ? 1.0 / std::sqrt(rest) : 1.0;
  }
  return f;
}

}  // namespace tessaron::pod
