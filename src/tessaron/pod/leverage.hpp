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

/// The diagonal of the fit's hat matrix at its training rows X: for a
/// polynomial 1/n plus the row's squared norm in an orthonormal basis of the
/// centred, scaled terms (a rank-deficient design counts only its rank);
/// for Kriging (prior mean the outcomes' mean, A = K + alpha I)
/// 1 - alpha ((A^-1)_ii - (A^-1 1)_i / n). Values lie in [0, 1]. Throws
/// InvalidArgument for a model without a fit, or a Kriging model given
/// rows other than its training rows.
[[nodiscard]] Eigen::VectorXd hat_diagonal(const MeanModel& model, const Eigen::MatrixXd& X);

/// Per row the factor 1 / sqrt(1 - h_ii) that brings a residual to the
/// errors' scale. A row the fit passes through (1 - h_ii below 1e-6, its
/// residual about zero and carrying no information) keeps the factor 1.
[[nodiscard]] Eigen::VectorXd leverage_factors(const MeanModel& model, const Eigen::MatrixXd& X);

}  // namespace tessaron::pod
