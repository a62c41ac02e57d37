#include "tessaron/pod/kernel_tiles.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__AVX512F__) || defined(__AVX__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessaron::pod::kernel_tiles {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Packet = Eigen::internal::packet_traits<double>::type;
namespace ei = Eigen::internal;

constexpr int kLanes = ei::packet_traits<double>::size;
// Packets of evaluation rows per register tile: four packets keep the sums
// and coordinates of a tile in registers while the exponentials of
// independent packets overlap.
constexpr int kPackets = 4;
constexpr Index kTileRows = Index{kLanes} * kPackets;
// Columns whose tile coordinates live on the stack; wider data use the heap.
constexpr Index kStackColumns = 16;
// Below this exponent the polynomial exp's power of two would leave the
// normal range; those lanes go to std::exp (or are exact zeros).
constexpr double kFastExpFloor = -708.0;
// Smallest exponent whose weight is positive.
const double kFirstPositiveExponent = std::nextafter(kZeroExponent, 0.0);
// Replacement of a row sum that is exactly zero (no data within reach).
constexpr double kZeroRowSum = 1e-10;

// Bit l set when lane l of x is below t.
inline unsigned lanes_below(const Packet& x, double t) {
#if defined(EIGEN_VECTORIZE_AVX512)
  return static_cast<unsigned>(_mm512_cmp_pd_mask(x, _mm512_set1_pd(t), _CMP_LT_OQ));
#elif defined(EIGEN_VECTORIZE_AVX)
  return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(t), _CMP_LT_OQ)));
#elif defined(EIGEN_VECTORIZE_SSE2)
  return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(x, _mm_set1_pd(t))));
#else
  alignas(64) double v[kLanes];
  ei::pstore(v, x);
  unsigned bits = 0;
  for (int l = 0; l < kLanes; ++l) bits |= (v[l] < t ? 1u : 0u) << l;
  return bits;
#endif
}

// 2^n for packets holding n + 1023 + 2^52 (n + 1023 in 1..2046): the low
// mantissa bits are the biased exponent, shifted into place.
inline Packet pow2_from_biased(const Packet& biased) {
#if defined(EIGEN_VECTORIZE_AVX512)
  return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(biased), 52));
#elif defined(EIGEN_VECTORIZE_AVX2)
  return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(biased), 52));
#elif defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX)
  return _mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(biased), 52));
#else
  alignas(64) double v[kLanes];
  ei::pstore(v, biased);
  for (int l = 0; l < kLanes; ++l) v[l] = std::ldexp(1.0, static_cast<int>(v[l] - 0x1p52) - 1023);
  return ei::pload<Packet>(v);
#endif
}

// exp(x) for x in [-708, 0] without a division: x = n ln2 + r with |r| <=
// ln2 / 2 (Cody-Waite with fused multiply-adds), exp(r) by its Taylor
// polynomial of degree 13 (truncation below 5e-18 relative), times 2^n.
// Within about one unit in the last place of the exact value.
inline Packet exp_core(const Packet& x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0x1.62e42fefa39efp-1, kLn2Lo = 0x1.abc9e3b39803fp-56;
  constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer
  const Packet n = ei::psub(ei::padd(ei::pmul(x, ei::pset1<Packet>(kLog2e)), ei::pset1<Packet>(kShifter)),
                            ei::pset1<Packet>(kShifter));
  Packet r = ei::pmadd(n, ei::pset1<Packet>(-kLn2Hi), x);
  r = ei::pmadd(n, ei::pset1<Packet>(-kLn2Lo), r);
  constexpr double kInvFactorial[14] = {1.0,
                                        1.0,
                                        1.0 / 2,
                                        1.0 / 6,
                                        1.0 / 24,
                                        1.0 / 120,
                                        1.0 / 720,
                                        1.0 / 5040,
                                        1.0 / 40320,
                                        1.0 / 362880,
                                        1.0 / 3628800,
                                        1.0 / 39916800,
                                        1.0 / 479001600,
                                        1.0 / 6227020800};
  Packet poly = ei::pset1<Packet>(kInvFactorial[13]);
  for (int k = 12; k >= 0; --k) poly = ei::pmadd(poly, r, ei::pset1<Packet>(kInvFactorial[k]));
  return ei::pmul(poly, pow2_from_biased(ei::padd(n, ei::pset1<Packet>(1023.0 + 0x1p52))));
}

// exp of non-positive exponents: the polynomial above, with the lanes below
// its floor taken from std::exp (exact zeros at and below kZeroExponent, the
// subnormal weights just above it).
inline Packet kernel_exp(const Packet& x) {
  Packet w = exp_core(x);
  const unsigned tail = lanes_below(x, kFastExpFloor);
  if (tail != 0) {
    w = ei::pandnot(w, ei::pcmp_lt(x, ei::pset1<Packet>(kFastExpFloor)));
    const unsigned band = tail & ~lanes_below(x, kFirstPositiveExponent);
    if (band != 0) {
      alignas(64) double xs[kLanes], ws[kLanes];
      ei::pstore(xs, x);
      ei::pstore(ws, w);
      for (int l = 0; l < kLanes; ++l) {
        if ((band >> l) & 1u) ws[l] = std::exp(xs[l]);
      }
      w = ei::pload<Packet>(ws);
    }
  }
  return w;
}

// First index in [first, last) where pred is false; pred true on a prefix.
template <class Pred>
Index partition_point(Index first, Index last, Pred pred) {
  while (first < last) {
    const Index mid = first + (last - first) / 2;
    if (pred(mid)) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  return first;
}

// Sums of one tile of evaluation rows [j0, j0 + rows) against the data rows
// not skipped. P is the column count when known at compile time, else 0.
template <int P>
void tile_sums(const SortedData& data, const Eigen::Ref<const MatrixXd>& eval, Index j0, Index rows, double scale,
               bool leave_one_out, double* tile_coords, double* den, double* num) {
  const Index p = P > 0 ? P : data.cols();
  const Index n = data.rows();
  const MatrixXd& X = data.coords();
  const double* v = data.values().data();

  // Tile coordinates, column by column, padded with the last row.
  for (Index c = 0; c < p; ++c) {
    double* dst = tile_coords + c * kTileRows;
    for (Index t = 0; t < kTileRows; ++t) dst[t] = eval(j0 + std::min(t, rows - 1), c);
  }

  // Data rows whose distance along the sort column alone puts every weight
  // of the tile at its exact zero: a run at each end. The computed squared
  // distance is never below the rounded square of that one difference, and
  // rounding is monotone, so these weights are exactly zero.
  const Index sc = data.sort_column();
  const double* along = X.col(sc).data();
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (Index t = 0; t < rows; ++t) {
    lo = std::min(lo, tile_coords[sc * kTileRows + t]);
    hi = std::max(hi, tile_coords[sc * kTileRows + t]);
  }
  const Index k_begin = partition_point(0, n, [&](Index k) {
    const double g = lo - along[k];
    return g > 0.0 && (g * g) * scale <= kZeroExponent;
  });
  const Index k_end = partition_point(k_begin, n, [&](Index k) {
    const double g = along[k] - hi;
    return !(g > 0.0 && (g * g) * scale <= kZeroExponent);
  });

  Packet S[kPackets], N[kPackets], self[kPackets];
  for (int r = 0; r < kPackets; ++r) {
    S[r] = ei::pset1<Packet>(0.0);
    N[r] = ei::pset1<Packet>(0.0);
    alignas(64) double idx[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const Index t = Index{r} * kLanes + l;
      idx[l] = t < rows ? static_cast<double>(j0 + t) : -1.0;
    }
    self[r] = ei::pload<Packet>(idx);
  }
  const Packet vscale = ei::pset1<Packet>(scale);

  auto run = [&](Index k0, Index k1, bool mask_self) {
    for (Index k = k0; k < k1; ++k) {
      Packet d2[kPackets];
      {
        const Packet xk = ei::pset1<Packet>(X(k, 0));
        for (int r = 0; r < kPackets; ++r) {
          const Packet d = ei::psub(ei::pload<Packet>(tile_coords + r * kLanes), xk);
          d2[r] = ei::pmul(d, d);
        }
      }
      for (Index c = 1; c < p; ++c) {
        const Packet xk = ei::pset1<Packet>(X(k, c));
        for (int r = 0; r < kPackets; ++r) {
          const Packet d = ei::psub(ei::pload<Packet>(tile_coords + c * kTileRows + r * kLanes), xk);
          d2[r] = ei::pmadd(d, d, d2[r]);
        }
      }
      const Packet vk = ei::pset1<Packet>(v[k]);
      const Packet kk = ei::pset1<Packet>(static_cast<double>(k));
      for (int r = 0; r < kPackets; ++r) {
        Packet w = kernel_exp(ei::pmul(d2[r], vscale));
        if (mask_self) w = ei::pandnot(w, ei::pcmp_eq(self[r], kk));  // a row does not predict itself
        S[r] = ei::padd(S[r], w);
        N[r] = ei::pmadd(w, vk, N[r]);
      }
    }
  };
  if (leave_one_out) {
    const Index own_begin = std::clamp(j0, k_begin, k_end), own_end = std::clamp(j0 + rows, own_begin, k_end);
    run(k_begin, own_begin, false);
    run(own_begin, own_end, true);
    run(own_end, k_end, false);
  } else {
    run(k_begin, k_end, false);
  }

  alignas(64) double s_out[kTileRows], n_out[kTileRows];
  for (int r = 0; r < kPackets; ++r) {
    ei::pstore(s_out + r * kLanes, S[r]);
    ei::pstore(n_out + r * kLanes, N[r]);
  }
  for (Index t = 0; t < rows; ++t) {
    den[j0 + t] = s_out[t];
    num[j0 + t] = n_out[t];
  }
}

template <int P>
void all_tiles(const SortedData& data, const Eigen::Ref<const MatrixXd>& eval, double scale, bool leave_one_out,
               double* den, double* num) {
  const Index m = eval.rows();
  const Index n_tiles = (m + kTileRows - 1) / kTileRows;
  tbb::parallel_for(tbb::blocked_range<Index>(0, n_tiles), [&](const tbb::blocked_range<Index>& range) {
    alignas(64) double stack_coords[kStackColumns * kTileRows];
    std::vector<double> heap_coords;
    double* coords = stack_coords;
    if (data.cols() > kStackColumns) {
      heap_coords.resize(static_cast<std::size_t>(data.cols() * kTileRows));
      coords = heap_coords.data();
    }
    for (Index b = range.begin(); b < range.end(); ++b) {
      const Index j0 = b * kTileRows;
      tile_sums<P>(data, eval, j0, std::min(kTileRows, m - j0), scale, leave_one_out, coords, den, num);
    }
  });
}

// ---- the data against themselves: each pair once, for both rows ----------
//
// The rows (padded to whole super-tiles with rows at +inf along the sort
// column, whose weights to every real row are exact zeros) are cut into
// tiles of kTileRows. A tile pair (I, K), I < K, computes its weights once:
// row i of I adds them over k in order (lanes are rows), and after an
// in-register transpose row k of K adds them over i in order. Each row must
// still see the column tiles in ascending order, so tile pairs run in
// anti-diagonal steps: step t holds the pairs with I + K = t, in which every
// row tile takes part once, and row tile J meets column tile t - J at step
// t. Super-tiles of kSubTiles tiles group the steps to keep them coarse.

constexpr Index kSubTiles = 4;
constexpr Index kSuperRows = kTileRows * kSubTiles;

// Row tile I (rows i0..) against column tile K (rows k0..), k0 > i0:
// both directions. Sums are running totals in den / num.
template <int P>
void pair_both(const double* coords, Index ld, Index p_dyn, const double* v, Index i0, Index k0, const Packet& vscale,
               double* den, double* num) {
  const Index p = P > 0 ? P : p_dyn;
  Packet S_I[kPackets], N_I[kPackets];
  for (int r = 0; r < kPackets; ++r) {
    S_I[r] = ei::ploadu<Packet>(den + i0 + r * kLanes);
    N_I[r] = ei::ploadu<Packet>(num + i0 + r * kLanes);
  }
  for (Index g = 0; g < kPackets; ++g) {
    const Index kg = k0 + g * kLanes;
    Packet S_K = ei::ploadu<Packet>(den + kg), N_K = ei::ploadu<Packet>(num + kg);
    for (int r = 0; r < kPackets; ++r) {
      const Index ir = i0 + r * kLanes;
      Eigen::internal::PacketBlock<Packet, kLanes> blk;
      for (int j = 0; j < kLanes; ++j) {
        const Index k = kg + j;
        Packet d = ei::psub(ei::ploadu<Packet>(coords + ir), ei::pset1<Packet>(coords[k]));
        Packet d2 = ei::pmul(d, d);
        for (Index c = 1; c < p; ++c) {
          d = ei::psub(ei::ploadu<Packet>(coords + c * ld + ir), ei::pset1<Packet>(coords[c * ld + k]));
          d2 = ei::pmadd(d, d, d2);
        }
        const Packet w = kernel_exp(ei::pmul(d2, vscale));
        blk.packet[j] = w;
        S_I[r] = ei::padd(S_I[r], w);
        N_I[r] = ei::pmadd(w, ei::pset1<Packet>(v[k]), N_I[r]);
      }
      ei::ptranspose(blk);  // now packet l holds row ir + l's weights to kg..kg + kLanes
      for (int l = 0; l < kLanes; ++l) {
        S_K = ei::padd(S_K, blk.packet[l]);
        N_K = ei::pmadd(blk.packet[l], ei::pset1<Packet>(v[ir + l]), N_K);
      }
    }
    ei::pstoreu(den + kg, S_K);
    ei::pstoreu(num + kg, N_K);
  }
  for (int r = 0; r < kPackets; ++r) {
    ei::pstoreu(den + i0 + r * kLanes, S_I[r]);
    ei::pstoreu(num + i0 + r * kLanes, N_I[r]);
  }
}

// Tile I against itself: row direction only, the row's own weight left out
// with leave_one_out.
template <int P>
void pair_diagonal(const double* coords, Index ld, Index p_dyn, const double* v, Index i0, const Packet& vscale,
                   bool leave_one_out, double* den, double* num) {
  const Index p = P > 0 ? P : p_dyn;
  Packet S_I[kPackets], N_I[kPackets], self[kPackets];
  for (int r = 0; r < kPackets; ++r) {
    S_I[r] = ei::ploadu<Packet>(den + i0 + r * kLanes);
    N_I[r] = ei::ploadu<Packet>(num + i0 + r * kLanes);
    alignas(64) double idx[kLanes];
    for (int l = 0; l < kLanes; ++l) idx[l] = static_cast<double>(r * kLanes + l);
    self[r] = ei::pload<Packet>(idx);
  }
  for (Index j = 0; j < kTileRows; ++j) {
    const Index k = i0 + j;
    const Packet jj = ei::pset1<Packet>(static_cast<double>(j));
    for (int r = 0; r < kPackets; ++r) {
      const Index ir = i0 + r * kLanes;
      Packet d = ei::psub(ei::ploadu<Packet>(coords + ir), ei::pset1<Packet>(coords[k]));
      Packet d2 = ei::pmul(d, d);
      for (Index c = 1; c < p; ++c) {
        d = ei::psub(ei::ploadu<Packet>(coords + c * ld + ir), ei::pset1<Packet>(coords[c * ld + k]));
        d2 = ei::pmadd(d, d, d2);
      }
      Packet w = kernel_exp(ei::pmul(d2, vscale));
      if (leave_one_out) w = ei::pandnot(w, ei::pcmp_eq(self[r], jj));
      S_I[r] = ei::padd(S_I[r], w);
      N_I[r] = ei::pmadd(w, ei::pset1<Packet>(v[k]), N_I[r]);
    }
  }
  for (int r = 0; r < kPackets; ++r) {
    ei::pstoreu(den + i0 + r * kLanes, S_I[r]);
    ei::pstoreu(num + i0 + r * kLanes, N_I[r]);
  }
}

template <int P>
void all_self_pairs(const SortedData& data, double scale, bool leave_one_out, double* den, double* num) {
  const MatrixXd& padded = data.padded_coords();
  const Index ld = padded.rows(), p = padded.cols();
  const double* coords_sc = padded.col(data.sort_column()).data();
  const double* coords = padded.data();
  // The sort column first, as the tiles' arithmetic expects column 0 first:
  // the squared distance is summed in column order, so pass the matrix as is.
  const double* v = data.padded_values().data();
  const Index n_super = ld / kSuperRows;
  const Packet vscale = ei::pset1<Packet>(scale);
  auto far_apart = [&](Index i0, Index k0) {
    // Sorted rows: every pair of the two tiles is at least this far apart
    // along the sort column; padding rows (+inf) never make a tile skippable
    // on their own side, as the gap is taken from the lower tile's last row.
    const double g = coords_sc[k0] - coords_sc[i0 + kTileRows - 1];
    return g > 0.0 && (g * g) * scale <= kZeroExponent;
  };
  std::fill(den, den + ld, 0.0);
  std::fill(num, num + ld, 0.0);
  for (Index t = 0; t + 1 < 2 * n_super; ++t) {
    const Index first = std::max<Index>(0, t - (n_super - 1)), last = t / 2;
    tbb::parallel_for(tbb::blocked_range<Index>(first, last + 1), [&](const tbb::blocked_range<Index>& range) {
      for (Index bi = range.begin(); bi < range.end(); ++bi) {
        const Index bk = t - bi;
        for (Index a = 0; a < kSubTiles; ++a) {
          const Index i0 = (bi * kSubTiles + a) * kTileRows;
          for (Index b = bi == bk ? a : 0; b < kSubTiles; ++b) {
            const Index k0 = (bk * kSubTiles + b) * kTileRows;
            if (k0 == i0) {
              pair_diagonal<P>(coords, ld, p, v, i0, vscale, leave_one_out, den, num);
            } else if (!far_apart(i0, k0)) {
              pair_both<P>(coords, ld, p, v, i0, k0, vscale, den, num);
            }
          }
        }
      }
    });
  }
}

}  // namespace

double kernel_weight(double exponent) { return ei::pfirst(kernel_exp(ei::pset1<Packet>(exponent))); }

SortedData::SortedData(const MatrixXd& X, const VectorXd& values) {
  const Index n = X.rows(), p = X.cols();
  double widest = -1.0;
  for (Index c = 0; c < p && n > 0; ++c) {
    const double range = X.col(c).maxCoeff() - X.col(c).minCoeff();
    if (range > widest) {
      widest = range;
      sort_column_ = c;
    }
  }
  order_.resize(static_cast<std::size_t>(n));
  std::iota(order_.begin(), order_.end(), Index{0});
  if (p > 0) {
    std::stable_sort(order_.begin(), order_.end(),
                     [&](Index a, Index b) { return X(a, sort_column_) < X(b, sort_column_); });
  }
  coords_.resize(n, p);
  values_.resize(n);
  for (Index k = 0; k < n; ++k) {
    const Index src = order_[static_cast<std::size_t>(k)];
    coords_.row(k) = X.row(src);
    values_(k) = values(src);
  }
  // Padding rows: +inf along the sort column (after every real row, and an
  // exact-zero weight to each), 0 elsewhere, value 0.
  const Index padded_rows = (n + kSuperRows - 1) / kSuperRows * kSuperRows;
  padded_coords_ = MatrixXd::Zero(padded_rows, p);
  padded_coords_.topRows(n) = coords_;
  if (p > 0) padded_coords_.col(sort_column_).tail(padded_rows - n).setConstant(std::numeric_limits<double>::infinity());
  padded_values_ = VectorXd::Zero(padded_rows);
  padded_values_.head(n) = values_;
}

void self_kernel_sums(const SortedData& data, double bandwidth, bool leave_one_out, Eigen::Ref<VectorXd> den,
                      Eigen::Ref<VectorXd> num, Eigen::Ref<VectorXd> padded_den, Eigen::Ref<VectorXd> padded_num) {
  eigen_assert(den.size() == data.rows() && num.size() == data.rows());
  eigen_assert(padded_den.size() == data.padded_coords().rows() && padded_num.size() == padded_den.size());
  if (data.rows() == 0) return;
  if (data.cols() == 0) {
    kernel_sums(data, data.coords(), bandwidth, leave_one_out, den, num);
    return;
  }
  const double scale = -0.5 / (bandwidth * bandwidth);
  switch (data.cols()) {
    case 1: all_self_pairs<1>(data, scale, leave_one_out, padded_den.data(), padded_num.data()); break;
    case 2: all_self_pairs<2>(data, scale, leave_one_out, padded_den.data(), padded_num.data()); break;
    case 3: all_self_pairs<3>(data, scale, leave_one_out, padded_den.data(), padded_num.data()); break;
    default: all_self_pairs<0>(data, scale, leave_one_out, padded_den.data(), padded_num.data()); break;
  }
  den = padded_den.head(data.rows());
  num = padded_num.head(data.rows());
}

void kernel_sums(const SortedData& data, const Eigen::Ref<const MatrixXd>& eval, double bandwidth, bool leave_one_out,
                 Eigen::Ref<VectorXd> den, Eigen::Ref<VectorXd> num) {
  eigen_assert(eval.cols() == data.cols() && den.size() == eval.rows() && num.size() == eval.rows());
  eigen_assert(!leave_one_out || eval.rows() == data.rows());
  if (eval.rows() == 0) return;
  if (data.rows() == 0 || data.cols() == 0) {
    // No data, or no coordinates (every distance 0, every weight 1).
    for (Index j = 0; j < eval.rows(); ++j) {
      double S = 0.0, N = 0.0;
      for (Index k = 0; k < data.rows(); ++k) {
        if (leave_one_out && k == j) continue;
        S += 1.0;
        N = std::fma(1.0, data.values()(k), N);
      }
      den(j) = S;
      num(j) = N;
    }
    return;
  }
  const double scale = -0.5 / (bandwidth * bandwidth);
  switch (data.cols()) {
    case 1: all_tiles<1>(data, eval, scale, leave_one_out, den.data(), num.data()); break;
    case 2: all_tiles<2>(data, eval, scale, leave_one_out, den.data(), num.data()); break;
    case 3: all_tiles<3>(data, eval, scale, leave_one_out, den.data(), num.data()); break;
    default: all_tiles<0>(data, eval, scale, leave_one_out, den.data(), num.data()); break;
  }
}

LeaveOneOutObjective::LeaveOneOutObjective(const MatrixXd& X, const VectorXd& squared_residuals)
    : data_(X, squared_residuals),
      den_(X.rows()),
      num_(X.rows()),
      padded_den_(data_.padded_coords().rows()),
      padded_num_(data_.padded_coords().rows()) {}

double LeaveOneOutObjective::operator()(double bandwidth) {
  self_kernel_sums(data_, bandwidth, true, den_, num_, padded_den_, padded_num_);
  const VectorXd& v = data_.values();
  double sse = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    const double S = den_(i) == 0.0 ? kZeroRowSum : den_(i);
    const double e = v(i) - num_(i) / S;
    sse = std::fma(e, e, sse);
  }
  return sse / static_cast<double>(v.size());
}

}  // namespace tessaron::pod::kernel_tiles
