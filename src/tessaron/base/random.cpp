/*
 * Supplies the seeded draws. uniform_index maps one 64-bit Mersenne Twister output to [0, n) by
 * multiplying it by n and keeping the high half. permutation shuffles with it, and kfold_split
 * cuts a seeded permutation into folds that training_positions joins back together for all folds
 * but one. A fixed seed therefore gives the same folds on every build.
 */
#include "tessaron/base/random.hpp"

#include <fmt/format.h>

#include "tessaron/base/errors.hpp"

namespace tessaron {

std::uint64_t fresh_seed() {
  std::random_device rd;
  // random_device gives 32-bit values, so two of them are joined into one 64-bit seed.
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::uint64_t uniform_index(Rng& rng, std::uint64_t n) {
  // Lemire's nearly divisionless method on 64-bit draws.
  unsigned __int128 m = static_cast<unsigned __int128>(rng()) * n;
  auto low = static_cast<std::uint64_t>(m);
  // -n % n is 2^64 mod n; rejecting draws whose low half falls below it removes the bias. Only low
  // < n can lie below it, so most draws skip the modulo.
  if (low < n) {
    const std::uint64_t threshold = -n % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

double uniform01(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

std::vector<std::size_t> permutation(std::size_t n, Rng& rng) {
  std::vector<std::size_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = i;
  for (std::size_t i = n; i > 1; --i) {
    const auto j = static_cast<std::size_t>(uniform_index(rng, i));
    std::swap(p[i - 1], p[j]);
  }
  return p;
}

std::vector<std::vector<std::size_t>> kfold_split(std::size_t n, std::size_t k, std::uint64_t seed) {
  if (k < 2 || k > n) {
    throw InvalidArgument(fmt::format("Cannot split {} rows into {} folds: need 2 <= folds <= rows", n, k));
  }
  Rng rng(seed);
  const auto order = permutation(n, rng);
  std::vector<std::vector<std::size_t>> folds(k);
  std::size_t pos = 0;
  for (std::size_t f = 0; f < k; ++f) {
    // Example: 10 rows in 3 folds give sizes 4, 3, 3.
    const std::size_t size = n / k + (f < n % k ? 1 : 0);
    folds[f].assign(order.begin() + static_cast<std::ptrdiff_t>(pos), order.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  return folds;
}

std::vector<std::size_t> training_positions(const std::vector<std::vector<std::size_t>>& folds, std::size_t held_out) {
  std::vector<std::size_t> out;
  for (std::size_t f = 0; f < folds.size(); ++f) {
    if (f != held_out) out.insert(out.end(), folds[f].begin(), folds[f].end());
  }
  return out;
}

}  // namespace tessaron
