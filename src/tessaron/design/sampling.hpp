// Latin hypercube experimental designs.
//
// `generate_lhs` spreads n simulation points over user-given variable ranges
// so that, in every variable, each of the n equal strata of its range holds
// exactly one point; strata of different variables are paired by independent
// random permutations and each point lies at a random position inside its
// stratum. The ranges come either as an ordered map (name -> (min, max)) or as
// a table with the columns Name, Min and Max (extra columns ignored). A seed
// makes the design repeat within this build; without one every call draws
// afresh. `LatinHypercube` is the unit-cube engine, also used by the targeted
// refinement samples, which keep drawing from one stream.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/data/table.hpp"

namespace tessaron::sampling {

/// Variable name -> (minimum, maximum), in design column order.
using VariableRanges = OrderedMap<std::string, std::pair<double, double>>;

/// Latin hypercube sampler of the unit cube [0, 1)^d with its own stream.
class LatinHypercube {
 public:
  /// A sampler of `dimensions` dimensions, seeded with `seed` or, when
  /// absent, from the operating system's entropy.
  explicit LatinHypercube(std::size_t dimensions, std::optional<std::uint64_t> seed = std::nullopt);

  /// Draws n points (rows) continuing this sampler's stream; each column
  /// holds exactly one value in every stratum [k/n, (k+1)/n).
  [[nodiscard]] Eigen::MatrixXd random(std::size_t n);

  [[nodiscard]] std::size_t dimensions() const { return dimensions_; }

 private:
  std::size_t dimensions_;
  Rng rng_;
};

/// A Latin hypercube design of `n` points over `ranges` (insertion order
/// gives the column order). An empty map gives an empty table. Throws
/// InvalidArgument for n < 1, non-finite bounds or Min >= Max.
[[nodiscard]] DataTable generate_lhs(std::int64_t n, const VariableRanges& ranges,
                                     std::optional<std::uint64_t> seed = std::nullopt);

/// The same from a table with the columns Name (text), Min and Max (numbers
/// or texts that read as numbers), one row per variable in column order;
/// further columns are ignored and the caller's table is not changed. A
/// table without rows or columns gives an empty table. Throws
/// InvalidArgument for absent columns, non-text or repeated names, bounds
/// that are not numbers, missing or infinite bounds, Min >= Max, or n < 1.
[[nodiscard]] DataTable generate_lhs(std::int64_t n, const DataTable& ranges,
                                     std::optional<std::uint64_t> seed = std::nullopt);

/// A design count given as an untyped number (a form field, a JSON value):
/// returns it as a whole number, or throws InvalidArgument when it is not a
/// whole number of at least 1.
[[nodiscard]] std::int64_t design_count(double n);

}  // namespace tessaron::sampling
