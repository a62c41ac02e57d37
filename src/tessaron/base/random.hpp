// Seeded random streams and the fold split shared by the statistics.
//
// Every stream that must repeat from run to run (cross-validation folds,
// Kriging restarts, the diagnostics bootstrap, nuisance draws) is an `Rng`
// seeded with a fixed number; streams that must not repeat take
// `fresh_seed()`. The permutation and the integer draws below are written
// out here rather than taken from <random>'s distributions, whose algorithms
// are left to each standard library: a seed gives the same numbers on every
// build and platform.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace tessaron {

using Rng = std::mt19937_64;

/// The seed of every stream that must repeat.
inline constexpr std::uint64_t kDefaultSeed = 42;

/// A seed from the operating system's entropy source, for unseeded streams.
[[nodiscard]] std::uint64_t fresh_seed();

/// A uniform whole number in [0, n) (n > 0), without modulo bias.
[[nodiscard]] std::uint64_t uniform_index(Rng& rng, std::uint64_t n);

/// A uniform real number in [0, 1).
[[nodiscard]] double uniform01(Rng& rng);

/// A uniformly random permutation of 0..n-1 (Fisher-Yates).
[[nodiscard]] std::vector<std::size_t> permutation(std::size_t n, Rng& rng);

/// Row positions 0..n-1 shuffled by a generator seeded with `seed` and cut
/// into k consecutive folds; the first (n mod k) folds are one row larger.
/// Throws InvalidArgument when k < 2 or k > n.
[[nodiscard]] std::vector<std::vector<std::size_t>> kfold_split(std::size_t n, std::size_t k,
                                                                std::uint64_t seed = kDefaultSeed);

/// For one fold of a split: the positions of every other fold, in order.
[[nodiscard]] std::vector<std::size_t> training_positions(const std::vector<std::vector<std::size_t>>& folds,
                                                          std::size_t held_out);

}  // namespace tessaron
