// Leverage of the mean model's fit: how much each row's own outcome pulls
// the fitted value at that row.
//
// Both mean models are linear smoothers of the outcomes once their structure
// is fixed (a polynomial's degree, a Gaussian process's kernel and noise
// term): fitted = H y. The diagonal h_ii of H is the row's leverage, and its
// residual has variance (1 - h_ii) sigma_i^2 instead of sigma_i^2. A noise
// model and an error distribution fitted to raw residuals therefore come
// out narrower than the errors they stand for, by more where the fit bends
// to its rows (a flexible Kriging mean, the ends of a polynomial's range).
// Dividing each residual by sqrt(1 - h_ii) gives back the errors' scale.
#pragma once

#include <Eigen/Core>

#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

/// The hat matrix H of a fit at its training rows, summarised per row: the
/// leverage h_i = H_ii and q_i = sum_j H_ij^2 (equal to h_i for a
/// least-squares fit, a projection; below it for Kriging, which shrinks).
/// Under errors of one variance sigma^2 the residual of row i has the
/// variance ((1 - h_i)^2 + q_i - h_i^2) sigma^2, 1 - h_i for a projection.
struct Leverage {
  Eigen::VectorXd h;
  Eigen::VectorXd q;

  [[nodiscard]] bool empty() const { return h.size() == 0; }
  /// Per row the residual's share of the error variance.
  [[nodiscard]] Eigen::VectorXd residual_share() const;
  /// Per row 1 / sqrt(residual_share): the factor that brings a residual to
  /// the errors' scale. A row the fit passes through (share below 1e-6, its
  /// residual about zero and carrying no information) keeps the factor 1.
  [[nodiscard]] Eigen::VectorXd factors() const;
};

/// The leverage of `model` at its training rows X: for a polynomial from an
/// orthonormal basis of the centred, scaled terms (a rank-deficient design
/// counts only its rank), plus 1/n for the intercept; for Kriging (prior
/// mean the outcomes' mean, A = K + alpha I) from I - H = alpha A^-1 (I - J/n).
/// Throws InvalidArgument for a model without a fit, or a Kriging model
/// given rows other than its training rows.
[[nodiscard]] Leverage leverage_of(const MeanModel& model, const Eigen::MatrixXd& X);

/// The share of a row's residual variance, relative to sigma^2, when it has
/// c copies in a bootstrap resample whose counts have the mean square m2
/// (sum c^2 / n): (1 - c h)^2 + m2 (q - h^2). The refit weighs the row c
/// times, so its own error enters its fitted value c times as strongly,
/// while every other row's enters as often as it was drawn. With c = m2 = 1
/// it is residual_share.
[[nodiscard]] double resampled_residual_share(double h, double q, double c, double m2);

}  // namespace tessaron::pod
