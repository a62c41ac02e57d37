// The benchmarks' study: n rows of three inputs (Length the PoI, Angle a
// nuisance, Roughness held at its median) and a signal that grows with
// Length, with noise that grows with it too. The same seed everywhere, so
// figures from different programs describe the same data.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "tessaron/data/table.hpp"

namespace tessaron::bench {

inline DataTable study_data(std::size_t n) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> length(1.0, 10.0), angle(0.0, 45.0), rough(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> L(n), A(n), R(n), S(n);
  for (std::size_t i = 0; i < n; ++i) {
    L[i] = length(rng);
    A[i] = angle(rng);
    R[i] = rough(rng);
    S[i] = 1.0 + 0.8 * L[i] + 0.02 * L[i] * L[i] - 0.02 * A[i] + 0.3 * R[i] + (0.1 + 0.03 * L[i]) * noise(rng);
  }
  return DataTable::from_numeric_columns({{"Length", L}, {"Angle", A}, {"Roughness", R}, {"Signal", S}});
}

}  // namespace tessaron::bench
