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
// Inputs come in any unit (Hz, micrometres, kelvin with a large offset), so
// a fit never works on raw monomials: every input is first mapped to
// z = (x - centre) / scale (mid-range and half-range of the fitting data,
// so z lies in [-1, 1]), the terms are formed from z, and each centred term
// column is brought to unit norm before the rank-revealing solve. The
// polynomials of total degree d are closed under such a map, so fitted
// values and predictions do not depend on the units or on an offset of any
// input, and the rank decision sees every input on the same footing. The
// coefficients in raw units (for display) are mapped back on request;
// predictions always run in z, where no cancellation between huge raw
// monomials can occur.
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

/// Affine map of every input, z_j = (x_j - centre_j) / scale_j. Empty
/// vectors stand for the identity (z = x).
struct InputScaling {
  Eigen::VectorXd centre;
  Eigen::VectorXd scale;

  [[nodiscard]] bool is_identity() const { return centre.size() == 0; }
  /// The rows of X in z (X itself for the identity).
  [[nodiscard]] Eigen::MatrixXd apply(const Eigen::MatrixXd& X) const;
  /// z of one value of input j.
  [[nodiscard]] double apply(Eigen::Index j, double x) const {
    return is_identity() ? x : (x - centre(j)) / scale(j);
  }
  friend bool operator==(const InputScaling& a, const InputScaling& b) {
    return a.centre.size() == b.centre.size() && a.centre == b.centre && a.scale == b.scale;
  }
};

/// The scaling used by the fits: per column, centre = (max + min) / 2 and
/// scale = (max - min) / 2 (1 for a constant column, whose z is then 0).
/// A column holding a non-finite value is left as it is (centre 0, scale 1).
[[nodiscard]] InputScaling input_scaling(const Eigen::MatrixXd& X);

/// A fitted polynomial: intercept + coefficients . terms(z), z the scaled
/// inputs (the raw inputs when `scaling` is the identity, as for a
/// polynomial written down by hand).
struct PolynomialFit {
  int degree = 1;
  int n_inputs = 0;
  double intercept = 0.0;
  Eigen::VectorXd coefficients;  ///< one per term of z, in term order (constant term 0)
  InputScaling scaling;          ///< x -> z; identity for raw coefficients

  /// Predictions at the rows of X (same column order as the fit).
  [[nodiscard]] Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;
  [[nodiscard]] std::vector<std::vector<int>> exponents() const { return monomial_exponents(n_inputs, degree); }
  /// The same polynomial in raw inputs: `intercept` receives its constant,
  /// the result holds one coefficient per raw term (constant term 0). For
  /// display: with a large offset these coefficients cancel one another,
  /// so predictions use the scaled form.
  [[nodiscard]] Eigen::VectorXd raw_coefficients(double& intercept) const;
};

/// Least-squares fit with intercept of the full degree-`degree` polynomial.
/// Requires X.rows() == y.size() >= 1 and degree >= 0. The inputs are
/// scaled by input_scaling(X), or by `scaling` when one is given (the
/// bootstrap keeps the scaling of all the data for every resample).
[[nodiscard]] PolynomialFit fit_polynomial(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int degree,
                                           const InputScaling* scaling = nullptr);

/// Least squares with intercept on a given design: columns centred and
/// brought to unit norm (a column that is constant gets coefficient 0),
/// minimum-norm solution of the rank-revealing decomposition, coefficients
/// mapped back to the given columns. Returns the coefficients; `intercept`
/// receives the intercept. Callers that build their own term matrix form it
/// from scaled inputs (input_scaling) so that the result does not depend on
/// the inputs' units.
[[nodiscard]] Eigen::VectorXd least_squares_with_intercept(const Eigen::MatrixXd& terms, const Eigen::VectorXd& y,
                                                           double& intercept);

}  // namespace tessaron::pod
