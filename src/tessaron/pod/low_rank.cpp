#include "tessaron/pod/low_rank.hpp"

#include <Eigen/QR>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tessaron/base/random.hpp"

namespace tessaron::pod {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;

// Columns of A per block of the error check: the check never holds a second
// matrix of A's size.
constexpr Index kCheckBlock = 256;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rank of a one-dimensional Gaussian kernel per bandwidth of extent, and
// its floor: measured skeletons at 1e-14 (150 rows for an extent of 55
// bandwidths, 12 for 2).
constexpr double kRankPerBandwidth = 2.7;
constexpr double kRankFloor = 6.0;
// The pivoted QR that finds the skeleton applies one reflection at a time
// (memory-bound), about this many times slower per multiply-add than the
// blocked products of a curve.
constexpr double kQrSlowdown = 8.0;
// Columns added to twice the estimated rank for the first sample, and the
// smallest sample.
constexpr Index kSampleMargin = 32;
constexpr Index kMinSample = 64;
// The set-up must be repaid this many times over (the cost model is rough
// and the exact products' speed is certain).
constexpr double kPayback = 2.0;
// An estimate more than this many times the largest paying rank skips the
// search altogether: close for one coordinate, where the estimate is within
// a few percent, wide for several, where the product overstates the rank.
constexpr double kEstimateSlackOne = 1.25;
constexpr double kEstimateSlackSeveral = 2.5;
// Share of the rows a resample holds: 1 - (1 - 1/n)^n.
constexpr double kDistinctShare = 0.632;

}  // namespace

std::optional<RowSkeleton> row_skeleton(const MatrixXd& A, Index max_rank, Index sample_cols, double tolerance,
                                        std::uint64_t seed) {
  const Index n = A.cols();
  std::vector<Index> columns;
  if (n <= sample_cols) {
    columns.resize(static_cast<std::size_t>(n));
    std::iota(columns.begin(), columns.end(), Index{0});
  } else {
    Rng rng(seed);
    const auto order = permutation(static_cast<std::size_t>(n), rng);
    for (Index j = 0; j < sample_cols; ++j) columns.push_back(static_cast<Index>(order[static_cast<std::size_t>(j)]));
  }
  return row_skeleton_on(A, columns, max_rank, tolerance);
}

std::vector<Index> spread_columns(const Eigen::VectorXd& coordinate, Index count) {
  const Index n = coordinate.size();
  std::vector<Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Index{0});
  std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return coordinate(a) < coordinate(b); });
  if (count >= n) return order;
  std::vector<Index> out;
  for (Index j = 0; j < count; ++j) {
    // The middle of each of `count` equal runs of the sorted columns.
    out.push_back(order[static_cast<std::size_t>((2 * j + 1) * n / (2 * count))]);
  }
  return out;
}

std::optional<RowSkeleton> row_skeleton_on(const MatrixXd& A, std::span<const Index> columns, Index max_rank,
                                           double tolerance) {
  const Index S = A.rows();
  const auto count = static_cast<Index>(columns.size());
  if (S == 0 || count == 0 || max_rank < 1 || !A.allFinite()) return std::nullopt;
  MatrixXd sample_t(count, S);  // sample x S: rows of A become columns, to pivot on
  for (Index j = 0; j < count; ++j) sample_t.row(j) = A.col(columns[static_cast<std::size_t>(j)]).transpose();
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

double gaussian_kernel_rank_estimate(std::span<const double> spreads, double bandwidth) {
  double rank = 1.0;
  for (const double spread : spreads) rank *= kRankPerBandwidth * std::max(spread, 0.0) / bandwidth + kRankFloor;
  return rank;
}

std::optional<LowRankPlan> plan_low_rank(const LowRankWork& work) {
  const auto S = static_cast<double>(work.draws), n = static_cast<double>(work.rows);
  const auto cols = static_cast<double>(work.sum_columns), curves = static_cast<double>(work.curves);
  if (work.draws < 4 || work.rows < 1 || work.sum_columns < 1 || work.curves == 0 || !(work.estimated_rank >= 0.0)) {
    return std::nullopt;
  }
  const double u = kDistinctShare * n;
  const Index cap = std::min(work.rows, work.draws);
  auto sample_for = [&](double rank) {
    return std::clamp(static_cast<Index>(2.0 * rank) + kSampleMargin, std::min(kMinSample, cap), cap);
  };
  // Multiply-adds a curve saves with a skeleton of r rows (the products
  // through the factors, the gather of their columns and the check of
  // every sum against its proven error), and what finding r costs: the
  // QR of a sample of about 2r columns and the check of every entry.
  auto pays = [&](double r) {
    const double saved = S * u * cols - (r * (u + S) * cols + r * u + S * cols);
    const auto c = static_cast<double>(sample_for(r));
    const double setup = kQrSlowdown * S * c * c + S * r * n;
    return curves * saved >= kPayback * setup;
  };
  Index max_rank = 0;
  for (Index r = work.draws / 4; r >= 1; --r) {
    if (pays(static_cast<double>(r))) {
      max_rank = r;
      break;
    }
  }
  const double slack = work.coordinates > 1 ? kEstimateSlackSeveral : kEstimateSlackOne;
  if (max_rank < 1 || work.estimated_rank > slack * static_cast<double>(max_rank)) return std::nullopt;
  LowRankPlan plan;
  plan.max_rank = max_rank;
  plan.first_sample = sample_for(std::min(work.estimated_rank, static_cast<double>(max_rank)));
  plan.last_sample = std::max(plan.first_sample, sample_for(static_cast<double>(max_rank)));
  return plan;
}

}  // namespace tessaron::pod
