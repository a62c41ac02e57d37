// The text summaries and JSON records of the analyses, shared by the
// commands that run them (pod, linear) and the one that shows a saved
// project (show).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "tessaron/pod/ahat.hpp"
#include "tessaron/study/study_results.hpp"

namespace tessaron::cli {

/// Every field of a PoD result; NaN becomes null.
[[nodiscard]] nlohmann::json pod_results_json(const PodResults& r);
/// The short summary `tessaron pod` prints after an analysis.
[[nodiscard]] std::string pod_summary(const PodResults& r);

/// Every field of a linear result; NaN becomes null.
[[nodiscard]] nlohmann::json linear_results_json(const ahat::LinearPodResults& r);
/// The short summary `tessaron linear` prints after an analysis.
[[nodiscard]] std::string linear_summary(const ahat::LinearPodResults& r);

}  // namespace tessaron::cli
