// Full polynomial surrogates fitted by least squares.
//
// A degree-d polynomial in p inputs uses every monomial of total degree 0..d
// (C(p+d, d) terms) in a fixed order: by total degree, and within a degree by
// the combinations with replacement of input positions in lexicographic
// order (a^2, a b, a c, b^2, b c, c^2). The fit is ordinary least squares
// with an intercept: columns and outcome are centred, and the minimum-norm
// solution of the centred system is taken, so rank-deficient systems (more
// terms than rows, collinear or constant columns) still give a fit; the
// constant term's coefficient is 0 and the intercept carries the constant.
//
// The diagnostics' cubic and quadratic surrogates and the polynomial mean
// models all use this one implementation.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace tessaron::pod {

/// Exponent vectors (one entry per input) of every term, in term order.
[[nodiscard]] std::vector<std::vector<int>> monomial_exponents(int n_inputs, int degree);

/// Number of terms of a full polynomial: C(p + d, d).
[[nodiscard]] std::size_t n_terms(int n_inputs, int degree);

/// Term names for the given input names: "1", "Length", "Length^2",
/// "Length Angle", ... (inputs with a nonzero exponent, in input order).
[[nodiscard]] std::vector<std::string> term_names(const std::vector<std::vector<int>>& exponents,
                                                  const std::vector<std::string>& input_names);

/// The term matrix: one column per term, in term order (first column all ones).
[[nodiscard]] Eigen::MatrixXd expand_terms(const Eigen::MatrixXd& X, int degree);

/// A fitted polynomial.
struct PolynomialFit {
  int degree = 1;
  int n_inputs = 0;
  double intercept = 0.0;
  Eigen::VectorXd coefficients;  ///< one per term, in term order (constant term 0)

  /// Predictions at the rows of X (same column order as the fit).
  [[nodiscard]] Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;
  [[nodiscard]] std::vector<std::vector<int>> exponents() const { return monomial_exponents(n_inputs, degree); }
};

/// Least-squares fit with intercept of the full degree-`degree` polynomial.
/// Requires X.rows() == y.size() >= 1 and degree >= 0.
[[nodiscard]] PolynomialFit fit_polynomial(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int degree);

/// Least squares with intercept on a given design (columns centred,
/// minimum-norm solution). Returns the coefficients; `intercept` receives
/// the intercept. Reused by callers that build their own term matrix.
[[nodiscard]] Eigen::VectorXd least_squares_with_intercept(const Eigen::MatrixXd& terms, const Eigen::VectorXd& y,
                                                           double& intercept);

}  // namespace tessaron::pod
