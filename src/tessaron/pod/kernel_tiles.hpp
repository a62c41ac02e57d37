// Tiled Gaussian kernel sums between evaluation rows and the data rows of a
// noise model.
//
// The noise model needs, for each evaluation row j, the two sums
//   S_j = sum_k w_jk   and   N_j = sum_k w_jk v_k,   w_jk = exp(-|x_j - x_k|^2 / (2 h^2)),
// over the data rows k (v_k the squared residuals); the leave-one-out
// bandwidth search needs them with k = j left out, for every bandwidth it
// tries. They are computed in register tiles (a SIMD packet of evaluation
// rows against one data row at a time) with the squared distance, the
// exponential and both sums fused, so nothing of size rows x data is ever
// held and the bandwidth search allocates nothing per evaluation.
//
// The data rows are kept sorted along their widest column. For a block of
// evaluation rows the data rows whose distance along that column alone
// already puts the weight at its exact zero form two contiguous runs at the
// ends, found by binary search and skipped: a small bandwidth on many rows
// costs far less than all pairs, and the skipping is exact.
//
// Summation order is fixed: each row's sums run over the data rows in sorted
// order, one after another (a skipped weight is an exact zero, and adding
// one changes nothing), and blocks of evaluation rows are independent. The
// results are therefore the same bits for any thread count and blocking;
// with data already sorted along the widest column they equal plain
// sequential sums over the rows in their given order.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace tessaron::pod::kernel_tiles {

/// Kernel exponents at or below this give a weight of exactly 0 (exp
/// underflows to zero past it); every larger exponent gives a positive weight.
inline constexpr double kZeroExponent = -745.13321910194122;

/// The kernel weight exp(exponent) of one non-positive exponent, the same
/// bits as the tiled sums use: a division-free SIMD exp within about one
/// unit in the last place down to -708, std::exp below (subnormal weights),
/// exactly 0 at and below kZeroExponent, where std::exp underflows too.
[[nodiscard]] double kernel_weight(double exponent);

/// Data rows sorted along their widest column (the first of equal ranges;
/// equal values keep their row order), with one value per row.
class SortedData {
 public:
  /// X: n finite rows; values: n finite numbers (the callers validate both).
  SortedData(const Eigen::MatrixXd& X, const Eigen::VectorXd& values);

  [[nodiscard]] Eigen::Index rows() const { return coords_.rows(); }
  [[nodiscard]] Eigen::Index cols() const { return coords_.cols(); }
  /// The column the rows are sorted along.
  [[nodiscard]] Eigen::Index sort_column() const { return sort_column_; }
  /// Row coordinates in sorted order, n x p.
  [[nodiscard]] const Eigen::MatrixXd& coords() const { return coords_; }
  /// Values in sorted order.
  [[nodiscard]] const Eigen::VectorXd& values() const { return values_; }
  /// Original row of each sorted position.
  [[nodiscard]] const std::vector<Eigen::Index>& order() const { return order_; }
  /// coords() and values() followed by padding rows up to whole tiles of the
  /// symmetric sums: +inf along the sort column (an exact-zero weight to
  /// every real row), 0 elsewhere, value 0.
  [[nodiscard]] const Eigen::MatrixXd& padded_coords() const { return padded_coords_; }
  [[nodiscard]] const Eigen::VectorXd& padded_values() const { return padded_values_; }

 private:
  Eigen::MatrixXd coords_;
  Eigen::VectorXd values_;
  Eigen::MatrixXd padded_coords_;
  Eigen::VectorXd padded_values_;
  std::vector<Eigen::Index> order_;
  Eigen::Index sort_column_ = 0;
};

/// S_j and N_j for every row of `eval` (m x p, rows with finite or infinite
/// coordinates; for skipping to pay off, sorted along data.sort_column()).
/// With leave_one_out, `eval` must be data.coords() itself and row j leaves
/// out data row j. den and num receive m values each. Runs in parallel;
/// allocates nothing beyond TBB's task bookkeeping.
void kernel_sums(const SortedData& data, const Eigen::Ref<const Eigen::MatrixXd>& eval, double bandwidth,
                 bool leave_one_out, Eigen::Ref<Eigen::VectorXd> den, Eigen::Ref<Eigen::VectorXd> num);

/// S_j and N_j of every data row (in sorted order) against all data rows,
/// k = j left out with leave_one_out: the same bits as kernel_sums with the
/// data as evaluation rows, at about half the cost, as each pair's weight
/// is computed once for both of its rows. padded_den / padded_num are
/// buffers of data.padded_coords().rows() values; nothing is allocated.
void self_kernel_sums(const SortedData& data, double bandwidth, bool leave_one_out, Eigen::Ref<Eigen::VectorXd> den,
                      Eigen::Ref<Eigen::VectorXd> num, Eigen::Ref<Eigen::VectorXd> padded_den,
                      Eigen::Ref<Eigen::VectorXd> padded_num);

/// The leave-one-out objective of the bandwidth search: the mean over the
/// data rows of (v_i - N_i / S_i)^2, with k = i left out of both sums and an
/// exact-zero S_i replaced by 1e-10; the mean runs over the rows in sorted
/// order with fused multiply-adds. Buffers are sized once, so an evaluation
/// allocates nothing. Not safe for concurrent calls on one object.
class LeaveOneOutObjective {
 public:
  /// X: n finite rows; squared_residuals: their n values v.
  LeaveOneOutObjective(const Eigen::MatrixXd& X, const Eigen::VectorXd& squared_residuals);
  [[nodiscard]] double operator()(double bandwidth);

 private:
  SortedData data_;
  Eigen::VectorXd den_, num_, padded_den_, padded_num_;
};

}  // namespace tessaron::pod::kernel_tiles
