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
//
// Whether the factors repay their set-up depends on the rank, which a
// small bandwidth against the spread of the points drives towards the
// number of draws. plan_low_rank decides that before anything is built:
// from the rank the geometry predicts, a cost model in multiply-adds of
// the set-up against what the curves save, and a bound on the skeleton
// (and on the sample that reveals it) beyond which the exact products are
// cheaper. A kernel without a useful low-rank form is then refused for
// the price of a few multiplications.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

/// The same on the given columns of A (each at most once).
[[nodiscard]] std::optional<RowSkeleton> row_skeleton_on(const Eigen::MatrixXd& A, std::span<const Eigen::Index> columns,
                                                         Eigen::Index max_rank, double tolerance);

/// `count` of the n columns spread evenly along `coordinate` (one value per
/// column): in a Gaussian kernel's columns, neighbours along the points'
/// coordinates are nearly alike, so an even spread reveals its rank with
/// fewer columns than a random choice, which leaves gaps.
[[nodiscard]] std::vector<Eigen::Index> spread_columns(const Eigen::VectorXd& coordinate, Eigen::Index count);

/// Largest |A - left * right| over all entries (NaN when any is NaN),
/// computed in parallel one block of columns at a time.
[[nodiscard]] double max_entry_error(const Eigen::MatrixXd& A, const Eigen::MatrixXd& left,
                                     const Eigen::MatrixXd& right);

/// Expected rank (to ~1e-14 of the largest entry) of a Gaussian kernel
/// exp(-|a - b|^2 / (2 h^2)) between point sets that span `spreads` along
/// their coordinates (one extent per coordinate, both sets together):
/// about 2.7 skeleton points per bandwidth of extent plus 6 per coordinate,
/// multiplied over the coordinates (the kernel is a product over them, so
/// this is an upper estimate for several). An empty span gives 1.
[[nodiscard]] double gaussian_kernel_rank_estimate(std::span<const double> spreads, double bandwidth);

/// The sizes of the bootstrap's kernel sums: `draws` x `rows` kernel
/// entries multiplied by `rows` x `sum_columns` weights in each of `curves`
/// curves, a curve using about 63 % of the rows (a resample's distinct rows).
struct LowRankWork {
  Eigen::Index draws = 0;
  Eigen::Index rows = 0;
  Eigen::Index sum_columns = 0;
  std::size_t curves = 0;
  double estimated_rank = 0.0;  ///< e.g. from gaussian_kernel_rank_estimate
  Eigen::Index coordinates = 1;  ///< of the kernel's points (the estimate is rougher for several)
};

/// How far a search for the skeleton may go while the factors still repay
/// their set-up.
struct LowRankPlan {
  Eigen::Index max_rank = 0;      ///< largest skeleton that still pays
  Eigen::Index first_sample = 0;  ///< columns of the first sample (about twice the estimated rank)
  Eigen::Index last_sample = 0;   ///< columns a sample may grow to (all rows at most)
};

/// std::nullopt when the factors cannot pay: no skeleton of at most a
/// quarter of the draws saves more over the curves than its search and
/// check cost, or the estimated rank is well above the largest one that
/// would (1.25 times for one coordinate, 2.5 times for several).
[[nodiscard]] std::optional<LowRankPlan> plan_low_rank(const LowRankWork& work);

}  // namespace tessaron::pod
