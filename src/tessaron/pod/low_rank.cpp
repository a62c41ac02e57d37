#include "tessaron/pod/low_rank.hpp"

#include <Eigen/QR>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessaron/random.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;

// Columns of A per block of the error check: the check never holds a second
// matrix of A's size.
constexpr Index kCheckBlock = 256;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::optional<RowSkeleton> row_skeleton(const MatrixXd& A, Index max_rank, Index sample_cols, double tolerance,
                                        std::uint64_t seed) {
  const Index S = A.rows(), n = A.cols();
  if (S == 0 || n == 0 || max_rank < 1 || !A.allFinite()) return std::nullopt;
  // The sample: every column when few, else a seeded choice.
  MatrixXd sample_t;  // sample x S: rows of A become columns, to pivot on
  if (n <= sample_cols) {
    sample_t = A.transpose();
  } else {
    Rng rng(seed);
    const auto order = permutation(static_cast<std::size_t>(n), rng);
    sample_t.resize(sample_cols, S);
    for (Index j = 0; j < sample_cols; ++j) sample_t.row(j) = A.col(static_cast<Index>(order[static_cast<std::size_t>(j)])).transpose();
  }
  Eigen::ColPivHouseholderQR<MatrixXd> qr(sample_t.rows(), S);
  qr.setThreshold(tolerance);
  qr.compute(sample_t);
  const Index r = qr.rank();
  if (r < 1 || r > max_rank) return std::nullopt;
  // sample_t * Perm = Q [R11 R12]: the other rows of A are the skeleton
  // rows combined with T = R11^-1 R12.
  const auto R = qr.matrixR().topRows(r);
  const MatrixXd T = R.leftCols(r).triangularView<Eigen::Upper>().solve(R.rightCols(S - r));
  RowSkeleton out;
  out.rows.resize(static_cast<std::size_t>(r));
  out.interpolation.setZero(S, r);
  const auto& perm = qr.colsPermutation().indices();
  for (Index j = 0; j < r; ++j) {
    out.rows[static_cast<std::size_t>(j)] = perm(j);
    out.interpolation(perm(j), j) = 1.0;
  }
  for (Index c = 0; c < S - r; ++c) out.interpolation.row(perm(r + c)) = T.col(c).transpose();
  return out;
}

double max_entry_error(const MatrixXd& A, const MatrixXd& left, const MatrixXd& right) {
  const Index blocks = (A.cols() + kCheckBlock - 1) / kCheckBlock;
  // The maximum does not depend on the order of the blocks, so the result
  // is the same for any thread count.
  return tbb::parallel_reduce(
      tbb::blocked_range<Index>(0, blocks), 0.0,
      [&](const tbb::blocked_range<Index>& range, double worst) {
        MatrixXd block;
        for (Index b = range.begin(); b < range.end(); ++b) {
          const Index c0 = b * kCheckBlock, len = std::min(kCheckBlock, A.cols() - c0);
          block.noalias() = left * right.middleCols(c0, len);
          block -= A.middleCols(c0, len);
          if (!block.allFinite()) return kNaN;
          worst = std::max(worst, block.cwiseAbs().maxCoeff());
        }
        return worst;
      },
      [](double a, double b) { return std::isnan(a) || std::isnan(b) ? kNaN : std::max(a, b); });
}

}  // namespace tessaron::pod
