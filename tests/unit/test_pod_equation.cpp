// Equation text of polynomial mean models.
#include <gtest/gtest.h>

#include "tessaron/base/errors.hpp"
#include "tessaron/pod/equation.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tp = tessaron::pod;

namespace {

// Wraps a hand-built PolynomialFit in a MeanModel without fitting, so each test controls the exact
// intercept and coefficients. The coefficient list is copied into the fit's Eigen vector through a
// Map over the argument's storage.
tp::MeanModel polynomial_model(int n_inputs, int degree, double intercept, std::vector<double> coefficients) {
  tp::PolynomialFit fit;
  fit.n_inputs = n_inputs;
  fit.degree = degree;
  fit.intercept = intercept;
  fit.coefficients = Eigen::Map<Eigen::VectorXd>(coefficients.data(), static_cast<Eigen::Index>(coefficients.size()));
  tp::MeanModel model(fit);
  // The "Polynomial" tag is what makes generate_latex_equation write an equation; clearing it, as
  // the Kriging test does, yields kNoEquation instead.
  model.model_type_ = "Polynomial";
  model.model_params_ = tp::ModelParams{degree};
  return model;
}

// Expected text for both Kriging-tagged and untagged models, whatever feature or outcome names are
// passed.
const std::string kNoEquation = "Equation not available for Kriging models (Gaussian Process).";

TEST(LatexEquation, WorkedExample) {
  // For two inputs at degree 2, the coefficients follow the terms 1, Length, Angle, Length^2,
  // Length·Angle, Angle^2. In the expected text the leading 0 and the zero Length^2 term are
  // dropped, -0.25 becomes " - 0.25", and 1.5e-05 keeps scientific form.
  const auto model = polynomial_model(2, 2, 0.5, {0.0, 2.0, -0.25, 0.0, 1.5e-05, 3.0});
  // The underscore in the outcome name is escaped as \_ for LaTeX.
  EXPECT_EQ(tp::generate_latex_equation(model, {"Length", "Angle"}, {.outcome_name = "Signal_dB"}),
            "Signal\\_dB = 0.5 + 2 \\cdot Length - 0.25 \\cdot Angle + 1.5e-05 \\cdot Length \\cdot Angle"
            " + 3 \\cdot Angle^{2}");
}

struct EquationCase {
  const char* name;
  int n_inputs;
  int degree;
  double intercept;
  std::vector<double> coefficients;
  std::vector<std::string> features;
  std::string outcome;
  std::string want;
};

class LatexEquationCases : public ::testing::TestWithParam<EquationCase> {};

TEST_P(LatexEquationCases, Text) {
  const auto& c = GetParam();
  const auto model = polynomial_model(c.n_inputs, c.degree, c.intercept, c.coefficients);
  EXPECT_EQ(tp::generate_latex_equation(model, c.features, {.outcome_name = c.outcome}), c.want);
}

// Numbers print with four significant digits in %g style, so 12345.678 gives 1.235e+04 and
// 0.000123456 gives 0.0001235. A zero intercept still prints as 0. A blank inside a feature name
// comes out as a product, and exponents are braced, as in ^{10}.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatexEquationCases,
    ::testing::Values(
        EquationCase{"all_zero_coefficients", 2, 1, 1.25, {0, 0, 0}, {"a", "b"}, "y", "y = 1.25"},
        EquationCase{"negative_intercept", 1, 1, -3.5, {0, 1}, {"x"}, "y", "y = -3.5 + 1 \\cdot x"},
        EquationCase{"tiny_negative_coefficient", 1, 1, 0, {0, -3e-07}, {"x"}, "y", "y = 0 - 3e-07 \\cdot x"},
        EquationCase{"large_numbers_scientific", 1, 1, 1.5e6, {0, 12345.678}, {"x"}, "y",
                     "y = 1.5e+06 + 1.235e+04 \\cdot x"},
        EquationCase{"four_significant_digits", 1, 1, 2.0, {0, 0.000123456}, {"x"}, "y",
                     "y = 2 + 0.0001235 \\cdot x"},
        EquationCase{"underscores_everywhere", 2, 2, 1, {0, 1, 0, 0, 2, 0}, {"flaw_len", "b"}, "sig_out",
                     "sig\\_out = 1 + 1 \\cdot flaw\\_len + 2 \\cdot flaw\\_len \\cdot b"},
        EquationCase{"blank_in_name_splits_like_a_product", 1, 2, 0, {0, 1, -1}, {"Flaw Len"}, "y",
                     "y = 0 + 1 \\cdot Flaw \\cdot Len - 1 \\cdot Flaw \\cdot Len^{2}"},
        EquationCase{"degree_ten_exponent_braced", 1, 10, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, {"x"}, "y",
                     "y = 0 + 4 \\cdot x^{10}"},
        EquationCase{"constant_term_coefficient_is_skipped", 1, 1, 1, {5, 2}, {"x"}, "y", "y = 1 + 2 \\cdot x"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no options the outcome is written as y.
TEST(LatexEquation, DefaultOutcomeNameIsY) {
  const auto model = polynomial_model(1, 1, 0.5, {0, 2});
  EXPECT_EQ(tp::generate_latex_equation(model, {"x"}), "y = 0.5 + 2 \\cdot x");
}

// The outcome name may also be passed as a plain string, and underscores in it are escaped as
// well.
TEST(LatexEquation, OutcomeNameGivenDirectly) {
  const auto model = polynomial_model(1, 1, 0.5, {0, 2});
  EXPECT_EQ(tp::generate_latex_equation(model, {"x"}, std::string("amp_dB")), "amp\\_dB = 0.5 + 2 \\cdot x");
  EXPECT_EQ(tp::generate_latex_equation(model, {"x"}, "z"), "z = 0.5 + 2 \\cdot x");
}

// Here model_params_ is never set, only the type tag, yet the equation is still produced from the
// fit.
TEST(LatexEquation, FittedPolynomialOnExactData) {
  // y = 1 - 2 x + 0.5 x^2 exactly: the fit recovers the coefficients.
  Eigen::MatrixXd X(6, 1);
  // Six distinct points determine the quadratic exactly, so the printed coefficients are 1, -2 and
  // 0.5 to four significant digits.
  X << 0, 1, 2, 3, 4, 5;
  const Eigen::VectorXd y = 1.0 - 2.0 * X.col(0).array() + 0.5 * X.col(0).array().square();
  tp::MeanModel model(tp::fit_polynomial(X, y, 2));
  model.model_type_ = "Polynomial";
  EXPECT_EQ(tp::generate_latex_equation(model, {"depth"}, {.outcome_name = "amp"}),
            "amp = 1 - 2 \\cdot depth + 0.5 \\cdot depth^{2}");
}

TEST(LatexEquation, KrigingOrUntaggedModelsGetTheSentence) {
  Eigen::MatrixXd X(3, 1);
  X << 0, 1, 2;
  const Eigen::VectorXd y = X.col(0);
  tp::MeanModel kriging(tp::fit_kriging_fixed(X, y, {1.0, 1.0}, 0.01));
  kriging.model_type_ = "Kriging";
  EXPECT_EQ(tp::generate_latex_equation(kriging, {"x"}), kNoEquation);
  EXPECT_EQ(tp::generate_latex_equation(kriging, {"whatever", "names"}, {.outcome_name = "z"}), kNoEquation);
  auto untagged = polynomial_model(1, 1, 0.5, {0, 2});
  untagged.model_type_.reset();
  EXPECT_EQ(tp::generate_latex_equation(untagged, {"x"}), kNoEquation);
}

// A two-input model with one feature name must throw before any text is built, with this exact
// message.
TEST(LatexEquation, MismatchedNamesAreRejected) {
  const auto model = polynomial_model(2, 1, 0.5, {0, 2, 1});
  try {
    (void)tp::generate_latex_equation(model, {"x"});
    // Reached only if no exception was thrown.
    FAIL() << "expected InvalidArgument";
  } catch (const tessaron::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "The model has 2 inputs but 1 feature names were given");
  }
}

}  // namespace
