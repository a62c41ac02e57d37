// Demonstrating a PoD with a run of trials on flaws of one size.
//
// k detections in n trials bound the PoD at that size from below by the
// one-sided Clopper–Pearson limit: the p for which k or more detections
// would occur with probability 1 − c, the beta quantile
// B⁻¹(1 − c; k, n − k + 1) (0 for k = 0). With no misses this is
// (1 − c)^(1/n), so 29 detections in 29 trials demonstrate 0.9019 at 95 %,
// and the fewest zero-miss trials that demonstrate a target PoD p are the
// least n with p^n <= 1 − c.
#pragma once

namespace tessaron::trials {

/// The one-sided Clopper–Pearson lower bound on the PoD for `hits` of
/// `trials`. Throws InvalidArgument unless 0 <= hits <= trials, trials >= 1
/// and 0 < confidence < 1.
[[nodiscard]] double clopper_pearson_lower(int hits, int trials, double confidence = 0.95);

/// The fewest trials, all detected, whose lower bound reaches `target_pod`.
/// Throws InvalidArgument unless 0 < target_pod < 1 and 0 < confidence < 1,
/// or when more than 10⁹ trials would be needed.
[[nodiscard]] int zero_miss_trials(double target_pod, double confidence = 0.95);

}  // namespace tessaron::trials
