// The model-selection chart: why a mean model was chosen.
//
// Left, one bar per candidate (polynomials by degree, then Kriging) with its
// cross-validated error relative to the best candidate, so the best bar is
// 1.0 and the bias-variance trade-off shows as a valley; the axis stops at 6
// and taller bars get an arrow. Colours tell apart the cross-validation
// winner (crimson), the model actually used when the user forced another one
// (orange, "override mode") and the rest (blue). Right, a table of the exact
// scores in best-fit order with the winner's and the used model's rows
// highlighted. The chart is returned, never shown or saved here.
#pragma once

#include <memory>
#include <optional>

#include "figure/figure.hpp"
#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/model_key.hpp"

namespace tessaron::pod {

/// Relative height at which the bar axis stops; taller bars get an arrow.
inline constexpr double kSelectionAxisTop = 6.0;

/// The chart for a score map (model key to cross-validated mean squared
/// error). `used_key` defaults to the winner; `cv_winner_key` defaults to
/// the lowest bar (the first in bar order among equal scores). When the
/// smallest score is 0, zero scores count as 1.0 and every positive score as
/// infinitely worse (a full bar with an arrow). NaN scores get no bar and
/// sort last in the table. Throws InvalidArgument for an empty map.
[[nodiscard]] std::shared_ptr<figure::Figure> plot_model_selection(
    const OrderedMap<ModelKey, double>& cv_scores, const std::optional<ModelKey>& used_key = std::nullopt,
    const std::optional<ModelKey>& cv_winner_key = std::nullopt);

}  // namespace tessaron::pod
