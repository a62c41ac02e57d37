/*
 * Builds Latin hypercube designs. LatinHypercube::random fills a unit-cube matrix one column at a
 * time from a single stream: a permutation of the strata first, then one uniform offset inside
 * each stratum. generate_lhs checks the variable bounds and scales that matrix onto them. The map
 * form of generate_lhs turns its ranges into a Name/Min/Max table and hands it to the table form,
 * so both forms share one set of checks. design_count turns an untyped count into the integer that
 * either form expects.
 */
#include "tessaron/design/sampling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::sampling {
namespace {

// One message shared by design_count and the table form of generate_lhs, so a bad count reads the
// same whichever path rejects it.
std::string count_error(const std::string& shown) {
  return fmt::format("The number of design points must be a whole number of at least 1, got {}", shown);
}

}  // namespace

LatinHypercube::LatinHypercube(std::size_t dimensions, std::optional<std::uint64_t> seed)
    : dimensions_(dimensions), rng_(seed ? *seed : fresh_seed()) {}

// Columns are filled in order, and each column takes a permutation and then n uniforms from rng_,
// so the same seed, dimensions and n give the same matrix. For example, with n = 4, stratum 2 and
// u = 0.3, the value is (2 + 0.3) / 4 = 0.575, which lies in [0.5, 0.75).
Eigen::MatrixXd LatinHypercube::random(std::size_t n) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dimensions_));
  // For n = 0 the result is a 0 x d matrix and the stream is not advanced.
  if (n == 0) return out;
  const double dn = static_cast<double>(n);
  for (std::size_t j = 0; j < dimensions_; ++j) {
    const auto strata = permutation(n, rng_);
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(strata[i]);
      double v = (k + uniform01(rng_)) / dn;
      // (k + u) / n can round up onto the next stratum's lower edge when u
      // is within an ulp of 1; keep the point inside its own stratum.
      const double upper = (k + 1.0) / dn;
      // nextafter toward 0 gives the largest double below the stratum's upper edge.
      if (v >= upper) v = std::nextafter(upper, 0.0);
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
    }
  }
  return out;
}

// For example, 5.0 gives 5, while 5.5, 0.0 and NaN throw. The cap stays below 2^53, where every
// whole double is exact, so the cast keeps the value.
std::int64_t design_count(double n) {
  if (!std::isfinite(n) || n < 1.0 || n != std::floor(n) || n > 9.0e15) throw InvalidArgument(count_error(repr(n)));
  return static_cast<std::int64_t>(n);
}

DataTable generate_lhs(std::int64_t n, const VariableRanges& ranges, std::optional<std::uint64_t> seed) {
  // An empty map returns before n is looked at, so any count is accepted here.
  if (ranges.empty()) return DataTable();
  std::vector<Cell> names, mins, maxs;
  for (const auto& [name, bounds] : ranges) {
    names.emplace_back(name);
    mins.emplace_back(bounds.first);
    maxs.emplace_back(bounds.second);
  }
  // Map keys are unique, so the table form's name checks cannot fail here.
  return generate_lhs(n, DataTable::from_columns({{"Name", std::move(names)}, {"Min", std::move(mins)}, {"Max", std::move(maxs)}}),
                      seed);
}

DataTable generate_lhs(std::int64_t n, const DataTable& ranges, std::optional<std::uint64_t> seed) {
  // An empty table likewise returns before n or any column is checked.
  if (ranges.empty()) return DataTable();

  std::set<std::string> absent;
  for (const char* col : {"Max", "Min", "Name"}) {
    if (!ranges.has_column(col)) absent.insert(col);
  }
  if (!absent.empty()) {
    // A std::set lists the absent columns in sorted order, so each one is named once.
    throw InvalidArgument(fmt::format("Input table is missing required columns: {}", repr(absent)));
  }

  std::vector<std::string> names;
  for (const auto& cell : ranges.column("Name")) {
    if (!cell.is_text()) throw InvalidArgument("The 'Name' column must contain only character strings.");
    names.push_back(cell.as_text());
  }
  // Names become the design's column names, which must be unique.
  std::vector<std::string> repeated;
  {
    std::set<std::string> seen;
    for (const auto& name : names) {
      // Each repeated name is recorded once, at its second occurrence. For example, names a, b, a,
      // a give [a].
      if (!seen.insert(name).second && std::find(repeated.begin(), repeated.end(), name) == repeated.end()) {
        repeated.push_back(name);
      }
    }
  }
  if (!repeated.empty()) {
    throw InvalidArgument(
        fmt::format("Variable names must be unique. Repeated variables: {}", repr(repeated)));
  }

  std::vector<double> lo, hi;
  try {
    // Only Min and Max are copied and converted; a WrongType from the strict conversion is
    // reported as InvalidArgument.
    const DataTable bounds = ranges.select({"Min", "Max"}).to_numeric_strict();
    lo = bounds.numbers("Min");
    hi = bounds.numbers("Max");
  } catch (const WrongType&) {
    throw InvalidArgument("The 'Min' and 'Max' columns must be strictly numeric.");
  }

  std::vector<std::string> bad;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every offending variable is collected, so one error names all of them.
    if (lo[i] >= hi[i]) bad.push_back(names[i]);
  }
  if (!bad.empty()) {
    throw InvalidArgument(fmt::format("Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: {}",
                                      repr(bad)));
  }
  // A missing bound passes the comparison above (NaN compares false) and an
  // infinite one cannot be scaled; neither gives a usable design.
  std::vector<std::string> not_finite;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!std::isfinite(lo[i]) || !std::isfinite(hi[i])) not_finite.push_back(names[i]);
  }
  if (!not_finite.empty()) {
    throw InvalidArgument(fmt::format(
        "Bounds error: 'Min' and 'Max' must be finite numbers. Check variables: {}", repr(not_finite)));
  }
  // The count is checked last, so bad ranges are reported before a bad n.
  if (n < 1) throw InvalidArgument(count_error(repr(static_cast<long long>(n))));

  LatinHypercube sampler(names.size(), seed);
  const Eigen::MatrixXd unit = sampler.random(static_cast<std::size_t>(n));
  Eigen::MatrixXd design(unit.rows(), unit.cols());
  for (Eigen::Index j = 0; j < unit.cols(); ++j) {
    const double a = lo[static_cast<std::size_t>(j)];
    const double b = hi[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 0; i < unit.rows(); ++i) {
      // For example, with bounds (2, 6) and u = 0.575 the value is 2 + 0.575 * 4 = 4.3.
      double v = a + unit(i, j) * (b - a);
      // Rounding can carry a + u (b - a) onto b itself; the range is half-open.
      if (v >= b) v = std::nextafter(b, a);
      design(i, j) = v;
    }
  }
  // Column order of the design follows the Name column.
  return DataTable::from_matrix(design, names);
}

}  // namespace tessaron::sampling
