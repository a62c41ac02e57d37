#include "tessaron/pod/polynomial.hpp"

#include <Eigen/QR>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "tessaron/base/errors.hpp"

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

InputScaling input_scaling(const Eigen::MatrixXd& X) {
  InputScaling s;
  s.centre.setZero(X.cols());
  s.scale.setOnes(X.cols());
  if (X.rows() == 0) return s;
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double lo = X.col(j).minCoeff(), hi = X.col(j).maxCoeff();
    if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
    // Halves first: neither the centre nor the half-range can overflow.
    const double half = hi / 2 - lo / 2;
    s.centre(j) = lo / 2 + hi / 2;
    s.scale(j) = half > 0.0 ? half : 1.0;
  }
  return s;
}

Eigen::MatrixXd InputScaling::apply(const Eigen::MatrixXd& X) const {
  if (is_identity()) return X;
  if (X.cols() != centre.size()) {
    throw InvalidArgument(fmt::format("Model expects {} input columns, got {}", centre.size(), X.cols()));
  }
  return (X.rowwise() - centre.transpose()).array().rowwise() / scale.transpose().array();
}

Eigen::VectorXd least_squares_with_intercept(const Eigen::MatrixXd& terms, const Eigen::VectorXd& y,
                                             double& intercept) {
  if (terms.rows() != y.size() || y.size() == 0) {
    throw InvalidArgument(fmt::format("Least squares needs as many outcomes as rows and at least one row (rows {}, outcomes {})",
                                      terms.rows(), y.size()));
  }
  const Eigen::RowVectorXd x_mean = terms.colwise().mean();
  const double y_mean = y.mean();
  Eigen::MatrixXd Xc = terms.rowwise() - x_mean;
  const Eigen::VectorXd yc = y.array() - y_mean;
  // Unit-norm columns: the rank decision compares the columns' directions,
  // not their sizes. A column that centring leaves at round-off level (a
  // constant column whose mean is not exactly representable) is treated as
  // the constant it is and gets no weight.
  Eigen::VectorXd norm(Xc.cols());
  for (Eigen::Index j = 0; j < Xc.cols(); ++j) {
    const double centred = Xc.col(j).norm();
    const double raw = terms.col(j).norm();
    if (centred > 0.0 && std::isfinite(centred) && centred > 1e-12 * raw) {
      norm(j) = centred;
      Xc.col(j) /= centred;
    } else {
      norm(j) = 0.0;
      Xc.col(j).setZero();
    }
  }
  // Minimum-norm least squares: linearly dependent columns get no weight
  // beyond what is needed. Decomposed in place: on large designs a second
  // copy of Xc costs more (allocation, page faults) than the arithmetic.
  Eigen::CompleteOrthogonalDecomposition<Eigen::Ref<Eigen::MatrixXd>> cod(Xc);
  Eigen::VectorXd beta = cod.solve(yc);
  for (Eigen::Index j = 0; j < beta.size(); ++j) {
    beta(j) = norm(j) > 0.0 && std::isfinite(beta(j)) ? beta(j) / norm(j) : 0.0;
  }
  intercept = y_mean - x_mean.dot(beta);
  return beta;
}

PolynomialFit fit_polynomial(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int degree,
                             const InputScaling* scaling) {
  if (degree < 0) throw InvalidArgument(fmt::format("Polynomial degree must be at least 0, got {}", degree));
  PolynomialFit fit;
  fit.degree = degree;
  fit.n_inputs = static_cast<int>(X.cols());
  fit.scaling = scaling != nullptr ? *scaling : input_scaling(X);
  const Eigen::MatrixXd T = expand_terms(fit.scaling.apply(X), degree);
  fit.coefficients = least_squares_with_intercept(T, y, fit.intercept);
  fit.coefficients(0) = 0.0;  // the constant lives in the intercept
  return fit;
}

Eigen::VectorXd PolynomialFit::predict(const Eigen::MatrixXd& X) const {
  if (X.cols() != n_inputs) {
    throw InvalidArgument(fmt::format("Model expects {} input columns, got {}", n_inputs, X.cols()));
  }
  return (expand_terms(scaling.apply(X), degree) * coefficients).array() + intercept;
}

Eigen::VectorXd PolynomialFit::raw_coefficients(double& raw_intercept) const {
  raw_intercept = intercept;
  if (scaling.is_identity()) return coefficients;
  const auto exps = exponents();
  std::map<std::vector<int>, Eigen::Index> index;
  for (std::size_t t = 0; t < exps.size(); ++t) index.emplace(exps[t], static_cast<Eigen::Index>(t));
  Eigen::VectorXd raw = Eigen::VectorXd::Zero(coefficients.size());
  // prod_j ((x_j - c_j) / s_j)^e_j expanded by the binomial theorem: every
  // k <= e (componentwise) gives the raw term x^k.
  const auto p = static_cast<std::size_t>(n_inputs);
  for (std::size_t t = 0; t < exps.size(); ++t) {
    const double b = coefficients(static_cast<Eigen::Index>(t));
    if (b == 0.0) continue;
    const auto& e = exps[t];
    std::vector<int> k(p, 0);
    while (true) {
      double v = b;
      for (std::size_t j = 0; j < p; ++j) {
        const auto jj = static_cast<Eigen::Index>(j);
        v *= std::tgamma(e[j] + 1.0) / (std::tgamma(k[j] + 1.0) * std::tgamma(e[j] - k[j] + 1.0)) *
             std::pow(-scaling.centre(jj), e[j] - k[j]) / std::pow(scaling.scale(jj), e[j]);
      }
      if (std::all_of(k.begin(), k.end(), [](int x) { return x == 0; })) {
        raw_intercept += v;
      } else {
        raw(index.at(k)) += v;
      }
      // Next k in odometer order.
      std::size_t j = 0;
      while (j < p && k[j] == e[j]) k[j++] = 0;
      if (j == p) break;
      ++k[j];
    }
  }
  return raw;
}

}  // namespace tessaron::pod
