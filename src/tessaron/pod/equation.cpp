/*
 * Builds the LaTeX equation text of a fitted polynomial mean model. generate_latex_equation checks
 * the model's tag and that the feature-name count matches its inputs. It then gets the term names
 * and the raw coefficients, which give back the intercept through an out-parameter, and appends
 * one signed piece per term. term_text turns each term name into LaTeX, and escape_underscores
 * protects underscores in names and in the outcome.
 */
#include "tessaron/pod/equation.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/pod/polynomial.hpp"

namespace tessaron::pod {
namespace {

std::string escape_underscores(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // LaTeX would read a bare underscore as a subscript, so "a_b" becomes "a\_b".
    if (ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// "Length Angle^2" -> "Length \cdot Angle^{2}", underscores escaped last.
std::string term_text(const std::string& name) {
  std::string spaced;
  for (char ch : name) {
    if (ch == ' ') {
      spaced += " \\cdot ";
    } else {
      spaced += ch;
    }
  }
  std::string braced;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    braced += spaced[i];
    // Exponent digits are wrapped in braces so that multi-digit powers stay whole, for example
    // "x^12" becomes "x^{12}". A '^' with no digits after it is copied alone.
    if (spaced[i] != '^') continue;
    std::size_t j = i + 1;
    while (j < spaced.size() && std::isdigit(static_cast<unsigned char>(spaced[j])) != 0) ++j;
    if (j > i + 1) {
      braced += '{';
      braced.append(spaced, i + 1, j - i - 1);
      braced += '}';
      // Setting i to j - 1 lets the loop's ++i resume right after the copied digits.
      i = j - 1;
    }
  }
  return escape_underscores(braced);
}

}  // namespace

std::string generate_latex_equation(const MeanModel& model, const std::vector<std::string>& feature_names,
                                    const EquationOptions& options) {
  if (!model.model_type_ || *model.model_type_ != kPolynomial) return kNoEquationText;
  const PolynomialFit* fit = model.polynomial();
  if (fit == nullptr) throw InvalidArgument("A model tagged Polynomial holds no fitted polynomial");
  if (static_cast<int>(feature_names.size()) != fit->n_inputs) {
    throw InvalidArgument(fmt::format("The model has {} inputs but {} feature names were given", fit->n_inputs,
                                      feature_names.size()));
  }
  const auto names = term_names(fit->exponents(), feature_names);
  double intercept = 0.0;
  const Eigen::VectorXd coefficients = fit->raw_coefficients(intercept);
  std::string text = escape_underscores(options.outcome_name) + " = " + format_number(intercept, ".4g");
  for (std::size_t t = 0; t < names.size(); ++t) {
    const double c = coefficients(static_cast<Eigen::Index>(t));
    // The "1" term is the constant, which the intercept already shows, and zero coefficients are
    // left out.
    if (names[t] == "1" || c == 0.0) continue;
    // The sign is chosen here and the magnitude is printed with fabs, so -2.5 gives " - 2.5"
    // rather than " + -2.5".
    text += c > 0.0 ? " + " : " - ";
    text += format_number(std::fabs(c), ".4g");
    text += " \\cdot ";
    text += term_text(names[t]);
  }
  return text;
}

}  // namespace tessaron::pod
