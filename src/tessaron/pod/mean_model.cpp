/*
 * Fits and evaluates Gaussian-process (Kriging) mean models with a fixed radial kernel, and routes
 * MeanModel's predict, key, input count and refit to whichever fit its variant holds.
 * squared_distances feeds kriging_kernel_matrix, which fit_kriging_fixed factorises by Cholesky
 * after adding alpha and a jitter to the diagonal; KrigingFit::predict rebuilds the kernel between
 * the query rows and the stored training rows and applies the weights. A Kriging refit recomputes
 * alpha from the new outcomes through kriging_alpha. A default-built MeanModel holds no fit, and
 * every dispatcher but n_inputs throws on it.
 */
#include "tessaron/pod/mean_model.hpp"

#include <Eigen/Cholesky>
#include <fmt/format.h>

#include <cmath>

#include "tessaron/base/errors.hpp"

namespace tessaron::pod {

Eigen::VectorXd KrigingFit::predict(const Eigen::MatrixXd& X) const {
  if (X.cols() != X_train.cols()) {
    throw InvalidArgument(fmt::format("Model expects {} input columns, got {}", X_train.cols(), X.cols()));
  }
  // scale is -1 / (2 l^2): with l = 2 it is -0.125, so a squared distance of 8 gives c * exp(-1).
  const double scale = -0.5 / (kernel.length_scale * kernel.length_scale);
  // K is m x n (query rows by training rows); K * weights is the centred prediction, and
  // prior_mean adds the training mean back.
  const Eigen::MatrixXd K = (squared_distances(X, X_train).array() * scale).exp() * kernel.constant;
  return (K * weights).array() + prior_mean;
}

Eigen::MatrixXd squared_distances(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
  if (A.cols() != B.cols()) {
    throw InvalidArgument(fmt::format("Distances need the same columns ({} and {})", A.cols(), B.cols()));
  }
  Eigen::MatrixXd d2 = Eigen::MatrixXd::Zero(A.rows(), B.rows());
  // Fills one column of d2 per row of B, summing the squared difference of each input column in
  // turn.
  for (Eigen::Index i = 0; i < B.rows(); ++i) {
    auto col = d2.col(i).array();
    for (Eigen::Index j = 0; j < A.cols(); ++j) col += (A.col(j).array() - B(i, j)).square();
  }
  return d2;
}

Eigen::MatrixXd kriging_kernel_matrix(const Eigen::MatrixXd& X, const KrigingKernel& kernel) {
  const double scale = -0.5 / (kernel.length_scale * kernel.length_scale);
  return (squared_distances(X, X).array() * scale).exp() * kernel.constant;
}

MeanModel::MeanModel(PolynomialFit fit) : fit_(std::move(fit)) {}
MeanModel::MeanModel(KrigingFit fit) : fit_(std::move(fit)) {}

Eigen::VectorXd MeanModel::predict(const Eigen::MatrixXd& X) const {
  if (const auto* p = polynomial()) return p->predict(X);
  if (const auto* k = kriging()) return k->predict(X);
  throw InvalidArgument("MeanModel::predict called on a model that was never fitted");
}

ModelKey MeanModel::key() const {
  if (const auto* p = polynomial()) return ModelKey::polynomial(p->degree);
  if (is_kriging()) return ModelKey::kriging();
  throw InvalidArgument("MeanModel::key called on a model that was never fitted");
}

int MeanModel::n_inputs() const {
  if (const auto* p = polynomial()) return p->n_inputs;
  if (const auto* k = kriging()) return static_cast<int>(k->X_train.cols());
  // An unfitted model reports 0 inputs instead of throwing, unlike the other dispatchers.
  return 0;
}

MeanModel MeanModel::refit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const {
  if (const auto* p = polynomial()) return MeanModel(fit_polynomial(X, y, p->degree));
  if (const auto* k = kriging()) {
    return MeanModel(fit_kriging_fixed(X, y, k->kernel, kriging_alpha(y, k->kernel.noise_ratio)));
  }
  throw InvalidArgument("MeanModel::refit called on a model that was never fitted");
}

double kriging_alpha(const Eigen::VectorXd& y, double noise_ratio) {
  // No outcomes gives no noise term rather than the mean of an empty vector.
  if (y.size() == 0) return 0.0;
  return noise_ratio * (y.array() - y.mean()).square().mean();
}

KrigingFit fit_kriging_fixed(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, KrigingKernel kernel, double alpha) {
  if (X.rows() != y.size() || X.rows() == 0) {
    throw InvalidArgument(fmt::format("Kriging needs as many outcomes as rows (rows {}, outcomes {})", X.rows(), y.size()));
  }
  KrigingFit fit;
  fit.kernel = kernel;
  fit.alpha = alpha;
  fit.X_train = X;
  fit.prior_mean = y.mean();
  // The weights are solved against centred outcomes, which is why predict adds prior_mean back.
  const Eigen::VectorXd yc = y.array() - fit.prior_mean;

  const Eigen::MatrixXd K = kriging_kernel_matrix(X, kernel);
  // Duplicate rows (common in bootstrap resamples) make K singular when
  // alpha is 0; a growing jitter keeps the factorisation possible.
  double jitter = 0.0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // K is copied afresh on each attempt, so only the current jitter, never the sum of earlier
    // ones, sits on the diagonal.
    Eigen::MatrixXd A = K;
    A.diagonal().array() += alpha + jitter;
    Eigen::LLT<Eigen::MatrixXd> llt(A);
    if (llt.info() == Eigen::Success) {
      fit.weights = llt.solve(yc);
      const Eigen::MatrixXd L = llt.matrixL();
      // The sum of the logs of L's diagonal is half the log-determinant of A, jitter included, so
      // this is -1/2 yc'w - 1/2 log|A| - n/2 log(2 pi).
      fit.log_marginal_likelihood = -0.5 * yc.dot(fit.weights) - L.diagonal().array().log().sum() -
                                    0.5 * static_cast<double>(X.rows()) * std::log(2.0 * M_PI);
      return fit;
    }
    // Over the eight attempts the jitter runs 0, 1e-10 c, 1e-8 c and so on up to 100 c; the 1e-300
    // floor keeps it positive when c is zero or negative.
    jitter = jitter == 0.0 ? 1e-10 * std::max(kernel.constant, 1e-300) : jitter * 100.0;
  }
  throw InvalidArgument("Kriging covariance matrix is not positive definite");
}

}  // namespace tessaron::pod
