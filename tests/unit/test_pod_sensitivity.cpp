// Total-order Sobol' indices against functions whose indices are known.
#include <gtest/gtest.h>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/sensitivity.hpp"

namespace tp = tessaron::pod;

namespace {

// A polynomial model given by its coefficients in term order.
tp::MeanModel polynomial_model(int n_inputs, int degree, double intercept, const std::vector<double>& coefficients) {
  tp::PolynomialFit fit;
  fit.n_inputs = n_inputs;
  fit.degree = degree;
  fit.intercept = intercept;
  fit.coefficients = Eigen::VectorXd::Map(coefficients.data(), static_cast<Eigen::Index>(coefficients.size()));
  return tp::MeanModel(fit);
}

// Two rows per column are enough: the bounds are each column's min and max.
tessaron::DataTable bounds_table(const std::vector<std::pair<std::string, std::pair<double, double>>>& bounds) {
  std::vector<std::pair<std::string, std::vector<double>>> cols;
  for (const auto& [name, lo_hi] : bounds) cols.push_back({name, {lo_hi.second, lo_hi.first, 0.5 * (lo_hi.first + lo_hi.second)}});
  return tessaron::DataTable::from_numeric_columns(cols);
}

TEST(SobolIndices, AdditiveLinearModel) {
  // f = 2 a + b + 0 c on a in [0, 1], b in [0, 2], c in [-1, 5]:
  // Var = 4/12 + 4/12, so S_T(a) = S_T(b) = 0.5 and S_T(c) = 0 exactly.
  const auto model = polynomial_model(3, 1, 1.0, {0.0, 2.0, 1.0, 0.0});
  const auto data = bounds_table({{"a", {0, 1}}, {"b", {0, 2}}, {"c", {-1, 5}}});
  const auto s = tp::calculate_sobol_indices(model, {"a", "b", "c"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NEAR(s->at("a"), 0.5, 0.01);
  EXPECT_NEAR(s->at("b"), 0.5, 0.01);
  EXPECT_EQ(s->at("c"), 0.0);
}

TEST(SobolIndices, PureInteractionGivesBothInputsIndexOne) {
  // f = a b on [-1, 1]^2: Var f = 1/9 and E[Var(f | b)] = 1/3 * 1/3, so
  // each total index is 1 (their sum 2 shows the interaction).
  const auto model = polynomial_model(2, 2, 0.0, {0, 0, 0, 0, 1, 0});
  const auto data = bounds_table({{"a", {-1, 1}}, {"b", {-1, 1}}});
  const auto s = tp::calculate_sobol_indices(model, {"a", "b"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->at("a"), 1.0, 0.02);
  EXPECT_NEAR(s->at("b"), 1.0, 0.02);
}

TEST(SobolIndices, MixedModelMatchesAnalyticTotals) {
  // f = u + u v + v^2 with u, v uniform on [0, 1].
  // Var_u(f | v) = (1 + v)^2 / 12, E_v = (1 + 1 + 1/3) / 12 = 7/36.
  // Var_v(f | u) = Var(u v + v^2) = u^2/12 + Cov-terms: u^2 Var v + Var v^2 + 2 u Cov(v, v^2)
  //   = u^2/12 + 4/45 + 2 u / 12; E_u = 1/36 + 4/45 + 1/12.
  // Var f from the moments below (0.3875).
  const auto model = polynomial_model(2, 2, 0.0, {0, 1, 0, 0, 1, 1});
  const auto data = bounds_table({{"u", {0, 1}}, {"v", {0, 1}}});
  // E f = 1/2 + 1/4 + 1/3 = 13/12; E f^2 from expanding (u + u v + v^2)^2:
  // E u^2 + E u^2 v^2 + E v^4 + 2 E u^2 v + 2 E u v^2 + 2 E u v^3
  // = 1/3 + 1/9 + 1/5 + 1/3 + 1/3 + 1/4.
  const double ef = 13.0 / 12.0;
  const double ef2 = 1.0 / 3 + 1.0 / 9 + 1.0 / 5 + 1.0 / 3 + 1.0 / 3 + 1.0 / 4;
  const double var = ef2 - ef * ef;
  const double total_u = (7.0 / 36.0) / var;
  const double total_v = (1.0 / 36 + 4.0 / 45 + 1.0 / 12) / var;
  const auto s = tp::calculate_sobol_indices(model, {"u", "v"}, data, {.n_samples = 4096});
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->at("u"), total_u, 0.01);
  EXPECT_NEAR(s->at("v"), total_v, 0.01);
}

TEST(SobolIndices, SingleInputIsCloseToOne) {
  const auto model = polynomial_model(1, 3, 0.0, {0, 1, -2, 0.5});
  const auto data = bounds_table({{"x", {0, 4}}});
  const auto s = tp::calculate_sobol_indices(model, {"x"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->at("x"), 1.0, 0.02);
}

TEST(SobolIndices, ConstantResponseGivesNaN) {
  const auto model = polynomial_model(2, 1, 3.0, {0, 0, 0});
  const auto data = bounds_table({{"a", {0, 1}}, {"b", {0, 2}}});
  const auto s = tp::calculate_sobol_indices(model, {"a", "b"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isnan(s->at("a")));
  EXPECT_TRUE(std::isnan(s->at("b")));
}

TEST(SobolIndices, OrderFollowsFeatureNamesNotIndexSize) {
  // Column order of the model is (small, large); names listed that way
  // even though the second index is far larger; extra table columns ignored.
  const auto model = polynomial_model(2, 1, 0.0, {0, 0.1, 5.0});
  auto data = bounds_table({{"large", {0, 1}}, {"small", {0, 1}}, {"unused", {0, 9}}});
  const auto s = tp::calculate_sobol_indices(model, {"small", "large"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"small", "large"}));
  EXPECT_LT(s->at("small"), 0.01);
  EXPECT_GT(s->at("large"), 0.99);
}

TEST(SobolIndices, ZeroWidthRangeGetsExactlyZero) {
  const auto model = polynomial_model(2, 1, 0.0, {0, 1.0, 3.0});
  const auto data = bounds_table({{"a", {0, 1}}, {"b", {2, 2}}});
  const auto s = tp::calculate_sobol_indices(model, {"a", "b"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at("b"), 0.0);
  EXPECT_NEAR(s->at("a"), 1.0, 0.02);  // the only varying input
}

TEST(SobolIndices, KrigingModelOfAnAdditiveSignal) {
  // A Gaussian process fitted to y = 3 a + 0 * b recognises that b does
  // not matter.
  Eigen::MatrixXd X(25, 2);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) X.row(5 * i + j) << i / 4.0, j / 4.0;
  const Eigen::VectorXd y = 3.0 * X.col(0);
  const tp::MeanModel model(tp::fit_kriging_fixed(X, y, {4.0, 1.0}, 1e-6));
  const auto data = tessaron::DataTable::from_matrix(X, {"a", "b"});
  const auto s = tp::calculate_sobol_indices(model, {"a", "b"}, data);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->at("a"), 0.97);
  EXPECT_LT(s->at("b"), 0.03);
}

TEST(SobolIndices, Errors) {
  const auto model = polynomial_model(1, 1, 0.0, {0, 1});
  const auto data = bounds_table({{"x", {0, 1}}});
  try {
    (void)tp::calculate_sobol_indices(model, {"x"}, data, {.n_samples = 0});
    FAIL() << "expected InvalidArgument";
  } catch (const tessaron::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "n_samples must be at least 1, got 0");
  }
  EXPECT_THROW((void)tp::calculate_sobol_indices(model, {"missing"}, data), tessaron::InvalidArgument);
  auto empty = tessaron::DataTable::from_numeric_columns({{"x", {std::nan(""), std::nan("")}}});
  try {
    (void)tp::calculate_sobol_indices(model, {"x"}, empty);
    FAIL() << "expected InvalidArgument";
  } catch (const tessaron::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Column 'x' holds no numbers to bound its sensitivity range");
  }
  // A name count that differs from the model's inputs fails in predict.
  EXPECT_THROW((void)tp::calculate_sobol_indices(model, {"x", "x"}, data), tessaron::InvalidArgument);
}

TEST(SobolIndices, NoFeaturesGiveAnEmptyMap) {
  const auto model = polynomial_model(1, 1, 0.0, {0, 1});
  const auto s = tp::calculate_sobol_indices(model, {}, bounds_table({{"x", {0, 1}}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->empty());
}

}  // namespace
