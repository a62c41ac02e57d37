// The equation text of a polynomial mean model.
//
// A fitted polynomial is shown to the user as an equation in LaTeX
// mathematics notation: the outcome, " = ", the intercept, then one signed
// piece per term with a nonzero coefficient, in term order. Numbers use the
// ".4g" format. Kriging has no closed form and gets a fixed sentence.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

/// The sentence returned for any model that is not tagged "Polynomial".
inline constexpr const char* kNoEquationText = "Equation not available for Kriging models (Gaussian Process).";

struct EquationOptions {
  std::string outcome_name = "y";  ///< left-hand side; underscores are escaped
};

/// The LaTeX equation of a polynomial model whose model_type_ tag is
/// "Polynomial", its terms named after `feature_names` (the model's column
/// order); kNoEquationText for any other model. Throws InvalidArgument when
/// a model tagged "Polynomial" holds no polynomial or the name count does
/// not match its inputs.
[[nodiscard]] std::string generate_latex_equation(const MeanModel& model, const std::vector<std::string>& feature_names,
                                                  const EquationOptions& options = {});

/// The same with the outcome name given directly. (A template, so that a
/// braced options list never matches it.)
template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
[[nodiscard]] std::string generate_latex_equation(const MeanModel& model, const std::vector<std::string>& feature_names,
                                                  const Text& outcome_name) {
  return generate_latex_equation(model, feature_names,
                                 EquationOptions{.outcome_name = std::string(std::string_view(outcome_name))});
}

}  // namespace tessaron::pod
