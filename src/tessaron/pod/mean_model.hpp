// MeanModel: a fitted model of the expected signal.
//
// Two families: a full polynomial of degree d (polynomial.hpp) and Kriging,
// Gaussian-process regression with the kernel c * exp(-|x - x'|^2 / (2 l^2))
// in raw input units plus a noise term alpha on the training diagonal;
// its prediction is the posterior mean. A model is a value: copying it copies
// everything it needs to predict. Tags with a trailing underscore describe
// the model for display and for the study's model selection.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <variant>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/model_key.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::pod {

/// The Kriging kernel: constant factor times a radial-basis function with
/// one length scale shared by all inputs, and the noise term on the
/// training diagonal as a share of the training outcomes' variance.
struct KrigingKernel {
  double constant = 1.0;      ///< c, the signal variance
  double length_scale = 1.0;  ///< l, in input units
  /// r = alpha / (population variance of the training outcomes): a refit
  /// with the kernel held fixed recomputes alpha from its own rows.
  double noise_ratio = 0.01;

  friend bool operator==(const KrigingKernel&, const KrigingKernel&) = default;
};

/// A fitted Gaussian process: everything its posterior mean needs.
/// prediction(x) = prior_mean + sum_i weights(i) * k(x, X_train row i).
struct KrigingFit {
  KrigingKernel kernel;
  double alpha = 0.0;          ///< noise added to the training diagonal (outcome units squared)
  double prior_mean = 0.0;     ///< constant prior mean (the training outcomes' mean)
  Eigen::MatrixXd X_train;     ///< n x p training inputs
  Eigen::VectorXd weights;     ///< (K + alpha I)^-1 (y - prior_mean)
  double log_marginal_likelihood = 0.0;

  [[nodiscard]] Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;
};

/// The model_params_ tag: the degree of a polynomial or the fitted kernel.
using ModelParams = std::variant<int, KrigingKernel>;

class MeanModel {
 public:
  MeanModel() = default;
  explicit MeanModel(PolynomialFit fit);
  explicit MeanModel(KrigingFit fit);

  /// Mean responses at the m rows of X (p columns, the fitting order).
  [[nodiscard]] Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

  /// ("Polynomial", degree) or ("Kriging", none).
  [[nodiscard]] ModelKey key() const;
  [[nodiscard]] bool is_polynomial() const { return std::holds_alternative<PolynomialFit>(fit_); }
  [[nodiscard]] bool is_kriging() const { return std::holds_alternative<KrigingFit>(fit_); }
  /// The fitted polynomial, or nullptr for a Kriging model.
  [[nodiscard]] const PolynomialFit* polynomial() const { return std::get_if<PolynomialFit>(&fit_); }
  /// The fitted Gaussian process, or nullptr for a polynomial.
  [[nodiscard]] const KrigingFit* kriging() const { return std::get_if<KrigingFit>(&fit_); }
  /// Number of input columns the model expects.
  [[nodiscard]] int n_inputs() const;

  /// A model of the same structure fitted to other data: the same degree
  /// for a polynomial; for Kriging the fitted kernel held fixed (no
  /// hyperparameter search), alpha = noise_ratio x the population variance
  /// of the new y. Tags are not copied.
  [[nodiscard]] MeanModel refit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) const;

  // Tags.
  std::optional<std::string> model_type_;                 ///< "Polynomial" or "Kriging"
  std::optional<ModelParams> model_params_;               ///< degree or fitted kernel
  std::optional<OrderedMap<ModelKey, double>> cv_scores_; ///< set when the study selects the model
  std::optional<ModelKey> cv_winner_;                     ///< set when the study selects the model
  std::optional<bool> forced_model_;                      ///< set when the study selects the model

 private:
  std::variant<std::monostate, PolynomialFit, KrigingFit> fit_;
};

/// Squared Euclidean distances between the rows of A (m x p) and of B
/// (n x p), m x n, from per-column differences: no |a|^2 + |b|^2 - 2 a.b
/// cancellation, so an offset common to both changes nothing.
[[nodiscard]] Eigen::MatrixXd squared_distances(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);

/// The kernel matrix c * exp(-|x_i - x_j|^2 / (2 l^2)) of the rows of X.
[[nodiscard]] Eigen::MatrixXd kriging_kernel_matrix(const Eigen::MatrixXd& X, const KrigingKernel& kernel);

/// The noise term of a kernel on outcomes y: noise_ratio x the population
/// variance of y (0 for no values).
[[nodiscard]] double kriging_alpha(const Eigen::VectorXd& y, double noise_ratio);

/// A Gaussian process with a fixed kernel and alpha fitted to (X, y), the
/// prior mean being y's mean. Throws InvalidArgument for a covariance that
/// is not positive definite even after adding jitter.
[[nodiscard]] KrigingFit fit_kriging_fixed(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, KrigingKernel kernel,
                                           double alpha);

}  // namespace tessaron::pod
