#include "tessaron/pod/polynomial.hpp"

#include <Eigen/QR>
#include <fmt/format.h>

#include <map>

#include "tessaron/errors.hpp"

namespace tessaron::pod {
namespace {

// Combinations with replacement of input positions for each degree, in
// lexicographic order; each as a sorted vector of positions.
std::vector<std::vector<int>> combinations(int n_inputs, int degree) {
  std::vector<std::vector<int>> out{{}};
  std::vector<std::vector<int>> current{{}};
  for (int k = 1; k <= degree; ++k) {
    std::vector<std::vector<int>> next;
    for (const auto& c : current) {
      const int start = c.empty() ? 0 : c.back();
      for (int i = start; i < n_inputs; ++i) {
        auto e = c;
        e.push_back(i);
        next.push_back(std::move(e));
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    current = std::move(next);
  }
  return out;
}

}  // namespace

std::vector<std::vector<int>> monomial_exponents(int n_inputs, int degree) {
  std::vector<std::vector<int>> out;
  for (const auto& c : combinations(n_inputs, degree)) {
    std::vector<int> e(static_cast<std::size_t>(n_inputs), 0);
    for (int i : c) ++e[static_cast<std::size_t>(i)];
    out.push_back(std::move(e));
  }
  return out;
}

std::size_t n_terms(int n_inputs, int degree) {
  // C(p + d, d), computed incrementally to stay exact.
  std::size_t r = 1;
  for (int k = 1; k <= degree; ++k) r = r * static_cast<std::size_t>(n_inputs + k) / static_cast<std::size_t>(k);
  return r;
}

std::vector<std::string> term_names(const std::vector<std::vector<int>>& exponents,
                                    const std::vector<std::string>& input_names) {
  std::vector<std::string> names;
  names.reserve(exponents.size());
  for (const auto& e : exponents) {
    std::string name;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i] == 0) continue;
      if (!name.empty()) name += ' ';
      name += input_names.at(i);
      if (e[i] > 1) name += fmt::format("^{}", e[i]);
    }
    names.push_back(name.empty() ? "1" : name);
  }
  return names;
}

Eigen::MatrixXd expand_terms(const Eigen::MatrixXd& X, int degree) {
  const auto combos = combinations(static_cast<int>(X.cols()), degree);
  Eigen::MatrixXd T(X.rows(), static_cast<Eigen::Index>(combos.size()));
  // Each term is an earlier term (its combination without the last
  // position) times one input column.
  std::map<std::vector<int>, Eigen::Index> index;
  for (std::size_t t = 0; t < combos.size(); ++t) {
    const auto& c = combos[t];
    const auto col = static_cast<Eigen::Index>(t);
    if (c.empty()) {
      T.col(col).setOnes();
    } else {
      std::vector<int> parent(c.begin(), c.end() - 1);
      T.col(col) = T.col(index.at(parent)).cwiseProduct(X.col(c.back()));
    }
    index.emplace(c, col);
  }
  return T;
}

Eigen::VectorXd least_squares_with_intercept(const Eigen::MatrixXd& terms, const Eigen::VectorXd& y,
                                             double& intercept) {
  if (terms.rows() != y.size() || y.size() == 0) {
    throw InvalidArgument(fmt::format("Least squares needs as many outcomes as rows and at least one row (rows {}, outcomes {})",
                                      terms.rows(), y.size()));
  }
  const Eigen::RowVectorXd x_mean = terms.colwise().mean();
  const double y_mean = y.mean();
  const Eigen::MatrixXd Xc = terms.rowwise() - x_mean;
  const Eigen::VectorXd yc = y.array() - y_mean;
  // Minimum-norm least squares: columns that are constant (all zero after
  // centring) or linearly dependent get no weight beyond what is needed.
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(Xc);
  Eigen::VectorXd beta = cod.solve(yc);
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    if (!std::isfinite(beta(j))) beta(j) = 0.0;
  }
  intercept = y_mean - x_mean.dot(beta);
  return beta;
}

PolynomialFit fit_polynomial(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int degree) {
  if (degree < 0) throw InvalidArgument(fmt::format("Polynomial degree must be at least 0, got {}", degree));
  PolynomialFit fit;
  fit.degree = degree;
  fit.n_inputs = static_cast<int>(X.cols());
  const Eigen::MatrixXd T = expand_terms(X, degree);
  fit.coefficients = least_squares_with_intercept(T, y, fit.intercept);
  fit.coefficients(0) = 0.0;  // the constant lives in the intercept
  return fit;
}

Eigen::VectorXd PolynomialFit::predict(const Eigen::MatrixXd& X) const {
  if (X.cols() != n_inputs) {
    throw InvalidArgument(fmt::format("Model expects {} input columns, got {}", n_inputs, X.cols()));
  }
  return (expand_terms(X, degree) * coefficients).array() + intercept;
}

}  // namespace tessaron::pod
