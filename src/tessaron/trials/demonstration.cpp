/*
 * Computes the one-sided Clopper–Pearson lower PoD bound with Boost's inverse regularised
 * incomplete beta. It also finds the fewest all-detected trials whose bound reaches a target: it
 * starts near the logarithmic estimate and steps n until the bound just crosses the target. Both
 * functions check their arguments first and throw InvalidArgument.
 */
#include "tessaron/trials/demonstration.hpp"

#include <fmt/format.h>
#include <boost/math/special_functions/beta.hpp>

#include <cmath>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::trials {
namespace {

void check_confidence(double confidence) {
  // Written as a negation so that NaN fails the test and is refused as well.
  if (!(confidence > 0.0 && confidence < 1.0)) {
    throw InvalidArgument(
        fmt::format("The confidence level must lie between 0 and 1 (exclusive), got {}.", repr(confidence)));
  }
}

}  // namespace

double clopper_pearson_lower(int hits, int trials, double confidence) {
  check_confidence(confidence);
  if (trials < 1) throw InvalidArgument(fmt::format("The number of trials must be at least 1, got {}.", trials));
  if (hits < 0 || hits > trials) {
    throw InvalidArgument(
        fmt::format("The number of hits must lie between 0 and the {} trials, got {}.", trials, hits));
  }
  // With no hits the beta quantile is undefined, so the bound is 0.
  if (hits == 0) return 0.0;
  return boost::math::ibeta_inv(static_cast<double>(hits), static_cast<double>(trials - hits + 1), 1.0 - confidence);
}

int zero_miss_trials(double target_pod, double confidence) {
  check_confidence(confidence);
  if (!(target_pod > 0.0 && target_pod < 1.0)) {
    throw InvalidArgument(
        fmt::format("The target PoD must lie between 0 and 1 (exclusive), got {}.", repr(target_pod)));
  }
  // The logarithms give the answer up to rounding; the bound itself decides.
  const double estimate = std::log1p(-confidence) / std::log(target_pod);
  // Capping the estimate keeps the cast to int below in range.
  constexpr double kMaxTrials = 1e9;
  if (!(estimate < kMaxTrials)) {
    throw InvalidArgument(fmt::format("Demonstrating a PoD of {} needs more than {} trials.",
                                      format_number(target_pod, ".12g"), format_number(kMaxTrials, ".0f")));
  }
  // For 0.9 at 95 %, ln 0.05 / ln 0.9 ≈ 28.43, so n starts at 27. The bounds 0.895 at 27 and
  // 0.8985 at 28 fall short, and 0.9019 at 29 does not, so the result is 29.
  int n = std::max(1, static_cast<int>(std::floor(estimate)) - 1);
  while (clopper_pearson_lower(n, n, confidence) < target_pod) ++n;
  while (n > 1 && clopper_pearson_lower(n - 1, n - 1, confidence) >= target_pod) --n;
  return n;
}

}  // namespace tessaron::trials
