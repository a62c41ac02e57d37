// Verified low-rank factors of kernel matrices.
//
// The bootstrap multiplies the same draws x data kernel matrix by a new
// weighted data x grid matrix at every iteration. A Gaussian kernel is a
// smooth function of the draw, so every draw's row is, to working
// precision, a fixed combination of the rows of a few well-spread draws:
// A ~= P * A(rows, :). Each iteration then costs (skeleton rows) x (data)
// instead of draws x data. The skeleton is chosen by a column-pivoted QR
// factorisation of a sample of A's columns (an interpolative decomposition),
// and callers accept it only after measuring the largest entry of the
// difference over the whole matrix, so they get a proven entrywise error
// bound, never an estimate.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaron::pod {

/// A ~= left * right with |A(i, j) - (left * right)(i, j)| <= max_error for every entry.
struct LowRankFactors {
  Eigen::MatrixXd left;   ///< rows(A) x rank
  Eigen::MatrixXd right;  ///< rank x cols(A)
  double max_error = 0.0;
};

/// A ~= interpolation * A(rows, :), interpolation being rows(A) x rows.size()
/// (the identity on the skeleton rows).
struct RowSkeleton {
  Eigen::MatrixXd interpolation;
  std::vector<Eigen::Index> rows;
};

/// The skeleton of A's rows found on up to `sample_cols` of its columns
/// (chosen with a generator seeded by `seed`): rows are added in pivot order
/// until the rest of the sample lies within `tolerance` (relative to the
/// largest pivot) of their span. std::nullopt when more than `max_rank` rows
/// would be needed or A holds a value that is not finite.
[[nodiscard]] std::optional<RowSkeleton> row_skeleton(const Eigen::MatrixXd& A, Eigen::Index max_rank,
                                                      Eigen::Index sample_cols, double tolerance,
                                                      std::uint64_t seed = 42);

/// Largest |A - left * right| over all entries (NaN when any is NaN),
/// computed in parallel one block of columns at a time.
[[nodiscard]] double max_entry_error(const Eigen::MatrixXd& A, const Eigen::MatrixXd& left,
                                     const Eigen::MatrixXd& right);

}  // namespace tessaron::pod
