#include "tessaron/pod/integration.hpp"

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/random.hpp"
#include "tessaron/pod/low_rank.hpp"
#include "tessaron/pod/noise.hpp"

namespace tessaron::integration {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Grid points per matrix product: with kDrawChunk draws the product's output
// (draws x 2 blocks) stays within a core's L2 cache.
constexpr Index kGridBlock = 64;
// Draws per task. The chunks are fixed by the draw count alone (never by the
// thread count) and their partial sums are added in chunk order, so results
// repeat bit for bit on any machine.
constexpr Index kDrawChunk = 256;
// Data rows per tile of a resample's kernel sums: the gathered draw side
// (draws x tile) stays within a core's L2 cache.
constexpr Index kRowTile = 128;
// The bootstrap's low-rank draw side (see ResampleIntegrator::low_rank_sums):
// tried only where a curve's exact products are costly; accepted when every
// entry of the factored kernel is within kLowRankMaxError; a kernel sum is
// taken from it only when proven within kLowRankRelError of its value.
constexpr Index kLowRankMinDraws = 64;
constexpr Index kLowRankMinRows = 128;
constexpr double kLowRankMaxError = 1e-12;
constexpr double kLowRankRelError = 1e-9;
// The skeleton is sought on samples of the data's columns with a pivot
// tolerance that usually meets kLowRankMaxError, and on the largest sample
// with a finer one.
constexpr double kSkeletonTolerances[] = {1e-14, 1e-16};
// Rounding of a sum through the factors (the interpolation weights are
// signed): about epsilon x sqrt(terms) x the largest sum of their absolute
// values, with a margin.
constexpr double kRoundingSafety = 4.0;
// Replacement of an exactly zero kernel row sum, as in predict_local_std.
constexpr double kZeroRowSum = 1e-10;

// Roles of the model's columns.
struct Layout {
  std::vector<Index> poi;           // model column of each grid column
  std::vector<Index> active;        // model column of each active nuisance entry
  std::vector<Index> active_draw;   // its column in the draws matrix
  std::vector<Index> slice;         // model column of each slice
  std::vector<double> slice_value;  // its fixed value
};

Index position_of(const std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) {
    throw InvalidArgument(fmt::format("Variable '{}' is not among the feature names {}", name, repr(names)));
  }
  return static_cast<Index>(it - names.begin());
}

Layout resolve_layout(Index q, const NuisanceRanges& ranges, const MultiDimPodOptions& options) {
  Layout lay;
  const Index m = static_cast<Index>(ranges.size());
  std::vector<Index> nuisance;
  if (!options.feature_names.empty() && !options.poi_names.empty()) {
    if (static_cast<Index>(options.poi_names.size()) != q) {
      throw InvalidArgument(
          fmt::format("The grid has {} columns but {} PoI names were given", q, options.poi_names.size()));
    }
    for (const auto& name : options.poi_names) lay.poi.push_back(position_of(options.feature_names, name));
    for (const auto& [name, range] : ranges) nuisance.push_back(position_of(options.feature_names, name));
    std::vector<bool> used(static_cast<std::size_t>(q + m), false);
    auto claim = [&](Index pos, const std::string& name) {
      if (pos >= q + m || used[static_cast<std::size_t>(pos)]) {
        throw InvalidArgument(fmt::format("Variable '{}' cannot be placed: each model input needs exactly one role", name));
      }
      used[static_cast<std::size_t>(pos)] = true;
    };
    for (Index j = 0; j < q; ++j) claim(lay.poi[static_cast<std::size_t>(j)], options.poi_names[static_cast<std::size_t>(j)]);
    Index e = 0;
    for (const auto& [name, range] : ranges) claim(nuisance[static_cast<std::size_t>(e++)], name);
  } else {
    for (Index j = 0; j < q; ++j) lay.poi.push_back(j);
    for (Index e = 0; e < m; ++e) nuisance.push_back(q + e);
  }
  Index e = 0;
  for (const auto& [name, range] : ranges) {
    const Index col = nuisance[static_cast<std::size_t>(e)];
    if (range.first != range.second) {
      lay.active.push_back(col);
      lay.active_draw.push_back(e);
    } else {
      lay.slice.push_back(col);
      lay.slice_value.push_back(range.first);
    }
    ++e;
  }
  return lay;
}

MatrixXd select_columns(const MatrixXd& X, const std::vector<Index>& cols) {
  MatrixXd out(X.rows(), static_cast<Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) out.col(static_cast<Index>(j)) = X.col(cols[j]);
  return out;
}

// Squared distance of every data row to the slice point: the part of the
// kernel exponent that is the same for every grid point and draw.
VectorXd slice_distances(const MatrixXd& X, const Layout& lay) {
  VectorXd d2 = VectorXd::Zero(X.rows());
  for (std::size_t e = 0; e < lay.slice.size(); ++e) {
    d2.array() += (X.col(lay.slice[e]).array() - lay.slice_value[e]).square();
  }
  return d2;
}

// Grid side of a Gaussian kernel, data rows x grid points:
//   out(i, g) = exp(-(|grid_g - X_poi,i|^2 + |slice - X_slice,i|^2) / (2 len^2)),
// exact per-column differences, exact zeros far away.
void grid_factor(const Eigen::Ref<const MatrixXd>& grid, const Eigen::Ref<const MatrixXd>& data_poi,
                 const Eigen::Ref<const VectorXd>& slice_d2, double len, Eigen::Ref<MatrixXd> out) {
  const double scale = -0.5 / (len * len);
  for (Index g = 0; g < grid.rows(); ++g) {
    auto col = out.col(g).array();
    col = slice_d2.array();
    for (Index j = 0; j < data_poi.cols(); ++j) col += (data_poi.col(j).array() - grid(g, j)).square();
    col *= scale;
  }
  pod::kernel_exp_inplace(out);
}

// Draw side of a Gaussian kernel, draws x data rows:
//   out(s, i) = exp(-|draw_s - X_active,i|^2 / (2 len^2)) over the active nuisances.
void draw_factor_into(const Eigen::Ref<const MatrixXd>& draws_active, const Eigen::Ref<const MatrixXd>& data_active,
                      double len, Eigen::Ref<MatrixXd> out) {
  const double scale = -0.5 / (len * len);
  if (data_active.cols() == 0) {
    out.setOnes();
    return;
  }
  for (Index i = 0; i < data_active.rows(); ++i) {
    auto col = out.col(i).array();
    col = (draws_active.col(0).array() - data_active(i, 0)).square();
    for (Index e = 1; e < data_active.cols(); ++e) col += (draws_active.col(e).array() - data_active(i, e)).square();
    col *= scale;
  }
  pod::kernel_exp_inplace(out);
}

void draw_factor(const Eigen::Ref<const MatrixXd>& draws_active, const MatrixXd& data_active, double len,
                 MatrixXd& out) {
  out.resize(draws_active.rows(), data_active.rows());
  draw_factor_into(draws_active, data_active, len, out);
}

// The columns of M (model columns `cols`) and the slice values in the
// polynomial's scaled coordinates.
MatrixXd scale_columns(const MatrixXd& M, const std::vector<Index>& cols, const pod::InputScaling& scaling) {
  if (scaling.is_identity()) return M;
  MatrixXd out(M.rows(), M.cols());
  for (std::size_t j = 0; j < cols.size(); ++j) {
    const auto c = static_cast<Index>(j);
    out.col(c) = (M.col(c).array() - scaling.centre(cols[j])) / scaling.scale(cols[j]);
  }
  return out;
}

Layout scaled_layout(Layout lay, const pod::InputScaling& scaling) {
  for (std::size_t e = 0; e < lay.slice.size(); ++e) lay.slice_value[e] = scaling.apply(lay.slice[e], lay.slice_value[e]);
  return lay;
}

double monomial(const Eigen::Ref<const Eigen::RowVectorXd>& x, const std::vector<int>& e) {
  double v = 1.0;
  for (std::size_t j = 0; j < e.size(); ++j) {
    for (int k = 0; k < e[j]; ++k) v *= x(static_cast<Index>(j));
  }
  return v;
}

// A polynomial's terms split into grid monomials (PoI inputs), draw
// monomials (active nuisances) and constants (slices):
//   mean(g, s) = intercept + sum_ab grid_mono(g, a) C(a, b) draw_mono(s, b),
// with C holding the coefficients times the slice monomials. Only C depends
// on the fitted coefficients.
class PolynomialSplit {
 public:
  PolynomialSplit(int n_inputs, int degree, const Layout& lay) {
    std::map<std::vector<int>, Index> grid_index, draw_index;
    const auto exps = pod::monomial_exponents(n_inputs, degree);
    Eigen::RowVectorXd slice_point(static_cast<Index>(lay.slice.size()));
    for (std::size_t e = 0; e < lay.slice.size(); ++e) slice_point(static_cast<Index>(e)) = lay.slice_value[e];
    for (const auto& ex : exps) {
      std::vector<int> eg, ed, es;
      for (Index pos : lay.poi) eg.push_back(ex[static_cast<std::size_t>(pos)]);
      for (Index pos : lay.active) ed.push_back(ex[static_cast<std::size_t>(pos)]);
      for (Index pos : lay.slice) es.push_back(ex[static_cast<std::size_t>(pos)]);
      auto [gi, g_new] = grid_index.emplace(eg, static_cast<Index>(grid_exps_.size()));
      if (g_new) grid_exps_.push_back(eg);
      auto [di, d_new] = draw_index.emplace(ed, static_cast<Index>(draw_exps_.size()));
      if (d_new) draw_exps_.push_back(ed);
      terms_.push_back({gi->second, di->second, monomial(slice_point, es)});
    }
  }

  [[nodiscard]] std::size_t n_terms() const { return terms_.size(); }
  [[nodiscard]] Index n_grid() const { return static_cast<Index>(grid_exps_.size()); }
  [[nodiscard]] Index n_draw() const { return static_cast<Index>(draw_exps_.size()); }

  /// grid points x grid monomials.
  [[nodiscard]] MatrixXd grid_monomials(const MatrixXd& grid) const { return monomials(grid, grid_exps_); }
  /// draws x draw monomials; `draws_active` holds the active columns only.
  [[nodiscard]] MatrixXd draw_monomials(const MatrixXd& draws_active) const { return monomials(draws_active, draw_exps_); }

  /// C (grid monomials x draw monomials) for the given term coefficients.
  [[nodiscard]] MatrixXd coupling(const VectorXd& coefficients) const {
    MatrixXd C = MatrixXd::Zero(n_grid(), n_draw());
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      const double c = coefficients(static_cast<Index>(t));
      if (c != 0.0) C(terms_[t].grid, terms_[t].draw) += c * terms_[t].slice;
    }
    return C;
  }

 private:
  struct Term {
    Index grid, draw;
    double slice;
  };
  static MatrixXd monomials(const MatrixXd& X, const std::vector<std::vector<int>>& exps) {
    MatrixXd out(X.rows(), static_cast<Index>(exps.size()));
    for (Index r = 0; r < X.rows(); ++r) {
      for (std::size_t a = 0; a < exps.size(); ++a) out(r, static_cast<Index>(a)) = monomial(X.row(r), exps[a]);
    }
    return out;
  }

  std::vector<std::vector<int>> grid_exps_, draw_exps_;
  std::vector<Term> terms_;
};

// Sum of v[0..len) in a fixed order: eight interleaved partial sums (so the
// adds pipeline and vectorise), then a fixed combination of them.
double lane_sum(const double* v, Index len) {
  double lane[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  Index s = 0;
  for (; s + 8 <= len; s += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += v[s + l];
  }
  for (int l = 0; s < len; ++s, ++l) lane[l] += v[s];
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Adds, for one grid point and up to kDrawChunk draws, the sum over draws
// s of 1 - F((t_k - mu_s) / sigma_s) to acc[k] and of mu_s to mu_sum, with
// sigma_s^2 = num_s / den_s, and the number of draws whose PoD is defined to
// defined[k]. A draw with sigma 0 and its mean exactly at the threshold has
// no PoD (NaN): it is left out of the average rather than making the whole
// grid point NaN. Each threshold runs the same loops over the draws
// whatever the number of thresholds, so a threshold's PoD has the same bits
// alone and in a spectrum.
void accumulate_draws(const double* den, const double* num, const double* mu, Index len, const pod::FastCdf& F,
                      std::span<const double> t, double* acc, double* defined, double& mu_sum) {
  alignas(64) double inv_sigma[kDrawChunk];
  alignas(64) double z[kDrawChunk];
  alignas(64) double sf[kDrawChunk];
  for (Index s = 0; s < len; ++s) {
    const double d = den[s];
    // Where sigma is 0 its reciprocal is inf: (t - mu) * inf is +-inf (a
    // PoD of exactly 0 or 1) and NaN where the mean equals the threshold.
    inv_sigma[s] = 1.0 / std::sqrt(num[s] / (d == 0.0 ? kZeroRowSum : d));
  }
  mu_sum += lane_sum(mu, len);
  const auto n = static_cast<std::size_t>(len);
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double tk = t[k];
    for (Index s = 0; s < len; ++s) z[s] = (tk - mu[s]) * inv_sigma[s];
    F.survival({z, n}, {sf, n});
    Index undefined = 0;
    for (Index s = 0; s < len; ++s) {
      if (std::isnan(sf[s])) {
        sf[s] = 0.0;
        ++undefined;
      }
    }
    acc[k] += lane_sum(sf, len);
    defined[k] += static_cast<double>(len - undefined);
  }
}

// Average over the defined draws; NaN where no draw is defined.
double defined_average(double sum, double defined) {
  return defined > 0.0 ? sum / defined : std::numeric_limits<double>::quiet_NaN();
}

void validate_noise_model(const MatrixXd& X_train, const VectorXd& residuals, const VectorXd& weights,
                          double bandwidth, Index p) {
  if (X_train.cols() != p) {
    throw InvalidArgument(fmt::format("The noise model's data have {} columns, the model {}", X_train.cols(), p));
  }
  if (residuals.size() != X_train.rows() || weights.size() != X_train.rows()) {
    throw InvalidArgument(fmt::format("Noise model needs one residual per data row (rows {}, residuals {})",
                                      X_train.rows(), residuals.size()));
  }
  if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
    throw InvalidArgument(fmt::format("Bandwidth must be a positive number, got {}", repr(bandwidth)));
  }
  if (!X_train.allFinite() || !residuals.allFinite()) {
    throw InvalidArgument("Noise model data rows and residuals must be finite numbers");
  }
}

// Grid blocks as (first row, row count).
std::vector<std::pair<Index, Index>> grid_blocks(Index N) {
  std::vector<std::pair<Index, Index>> out;
  for (Index g0 = 0; g0 < N; g0 += kGridBlock) out.emplace_back(g0, std::min(kGridBlock, N - g0));
  return out;
}

// The mean model split into a grid side (fixed per grid block) and a draw
// side (per chunk of draws): mean(g, s) = offset + draw_side(s, :) * grid_side(:, g).
class SplitMean {
 public:
  SplitMean(const pod::MeanModel& model, const Layout& lay, const MatrixXd& grid, const MatrixXd& draws_active) {
    if (const auto* poly = model.polynomial()) {
      // Monomials of the scaled inputs, as the fit used them.
      const auto& sc = poly->scaling;
      const PolynomialSplit split(poly->n_inputs, poly->degree, scaled_layout(lay, sc));
      offset_ = poly->intercept;
      grid_side_ = (split.grid_monomials(scale_columns(grid, lay.poi, sc)) * split.coupling(poly->coefficients)).transpose();
      draw_monomials_ = split.draw_monomials(scale_columns(draws_active, lay.active, sc));
    } else if (const auto* kr = model.kriging()) {
      kriging_ = true;
      len_ = kr->kernel.length_scale;
      offset_ = kr->prior_mean;
      data_active_ = select_columns(kr->X_train, lay.active);
      grid_side_.resize(kr->X_train.rows(), grid.rows());
      grid_factor(grid, select_columns(kr->X_train, lay.poi), slice_distances(kr->X_train, lay), len_, grid_side_);
      grid_side_.array().colwise() *= (kr->kernel.constant * kr->weights).array();
    } else {
      throw InvalidArgument("PoD integration needs a fitted mean model");
    }
  }

  /// Draw side for draws [s0, s0 + len): len x factors, in `buf` (or a view of the fixed monomials).
  [[nodiscard]] Eigen::Ref<const MatrixXd> draw_side(const MatrixXd& draws_active, Index s0, Index len, MatrixXd& buf) const {
    if (!kriging_) return draw_monomials_.middleRows(s0, len);
    draw_factor(draws_active.middleRows(s0, len), data_active_, len_, buf);
    return buf;
  }

  /// grid side for grid rows [g0, g0 + G): factors x G.
  [[nodiscard]] auto grid_side(Index g0, Index G) const { return grid_side_.middleCols(g0, G); }
  [[nodiscard]] double offset() const { return offset_; }

 private:
  bool kriging_ = false;
  double len_ = 1.0;
  double offset_ = 0.0;
  MatrixXd data_active_;
  MatrixXd grid_side_;
  MatrixXd draw_monomials_;
};

// Per-thread buffers of a draw chunk, sized once: nothing grows with the
// data beyond one tile of rows.
struct ChunkBuffers {
  MatrixXd en;        // chunk x row tile: draw side of the noise kernel
  MatrixXd lhs;       // row tile x 2N: weighted grid side of the noise kernel
  MatrixXd mean_buf;  // chunk x Kriging rows: draw side of the Kriging mean
  MatrixXd sums;      // chunk x 2N: denominators, then numerators
  MatrixXd mu;        // chunk x block
};

}  // namespace

MatrixXd nuisance_draws(const NuisanceRanges& nuisance_ranges, int n_mc_samples, std::uint64_t seed) {
  const auto m = static_cast<Index>(nuisance_ranges.size());
  bool active = false;
  for (const auto& [name, range] : nuisance_ranges) {
    if (!std::isfinite(range.first) || !std::isfinite(range.second)) {
      throw InvalidArgument(fmt::format("Nuisance range of '{}' must be finite, got ({}, {})", name,
                                        repr(range.first), repr(range.second)));
    }
    active = active || range.first != range.second;
  }
  if (!active) {
    MatrixXd fixed(1, m);
    Index e = 0;
    for (const auto& [name, range] : nuisance_ranges) fixed(0, e++) = range.first;
    return fixed;
  }
  if (n_mc_samples < 1) throw InvalidArgument(fmt::format("n_mc_samples must be at least 1, got {}", n_mc_samples));
  const auto S = static_cast<std::size_t>(n_mc_samples);
  MatrixXd draws(static_cast<Index>(S), m);
  Rng rng(seed);
  Index e = 0;
  for (const auto& [name, range] : nuisance_ranges) {
    // One point per stratum; an independent permutation per dimension pairs the strata.
    const auto order = permutation(S, rng);
    const double lo = range.first, width = range.second - range.first;
    for (std::size_t i = 0; i < S; ++i) {
      const double u = (static_cast<double>(order[i]) + uniform01(rng)) / static_cast<double>(S);
      draws(static_cast<Index>(i), e) = u * width + lo;
    }
    ++e;
  }
  return draws;
}

namespace detail {

MatrixXd integrate_weighted(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges, const pod::MeanModel& model,
                            const MatrixXd& X_train, const VectorXd& residuals, const VectorXd& row_weights,
                            double bandwidth, const pod::DistributionInfo& dist_info, std::span<const double> thresholds,
                            const MultiDimPodOptions& options, VectorXd& mean) {
  const Index N = poi_grid.rows(), q = poi_grid.cols();
  const auto m = static_cast<Index>(nuisance_ranges.size());
  const Index p = q + m;
  if (model.n_inputs() != p) {
    throw InvalidArgument(fmt::format("The model has {} inputs but the grid and nuisance ranges give {}", model.n_inputs(), p));
  }
  const Layout lay = resolve_layout(q, nuisance_ranges, options);
  validate_noise_model(X_train, residuals, row_weights, bandwidth, p);
  const pod::FastCdf F(dist_info);
  const MatrixXd draws = nuisance_draws(nuisance_ranges, options.n_mc_samples, options.draw_seed);
  const MatrixXd draws_active = select_columns(draws, lay.active_draw);
  const Index S = draws.rows();
  const Index n = X_train.rows();
  const auto T = static_cast<Index>(thresholds.size());

  const auto blocks = grid_blocks(N);
  const MatrixXd data_poi = select_columns(X_train, lay.poi);
  const MatrixXd data_active = select_columns(X_train, lay.active);
  const VectorXd slice_d2 = slice_distances(X_train, lay);
  const VectorXd w_num = row_weights.array() * residuals.array().square();
  const SplitMean split_mean(model, lay, poi_grid, draws_active);

  // Per chunk of draws: the kernel sums of its draws and every grid point,
  // over the data in tiles of rows (draw side and weighted grid side of one
  // tile, then one matrix product into the chunk's sums; tiles added in row
  // order), then partial PoD sums over its draws for every grid point. No
  // draws x data or data x grid matrix is held; the grid side is formed
  // again per chunk, a small cost next to the products.
  const Index n_chunks = (S + kDrawChunk - 1) / kDrawChunk;
  std::vector<MatrixXd> acc(static_cast<std::size_t>(n_chunks));      // T x N each
  std::vector<MatrixXd> defined(static_cast<std::size_t>(n_chunks));  // T x N each: draws with a PoD
  std::vector<VectorXd> mu_acc(static_cast<std::size_t>(n_chunks));
  tbb::enumerable_thread_specific<ChunkBuffers> buffers;
  tbb::parallel_for(Index{0}, n_chunks, [&](Index c) {
    ChunkBuffers& buf = buffers.local();
    if (buf.sums.rows() != std::min(kDrawChunk, S)) {
      buf.sums.resize(std::min(kDrawChunk, S), 2 * N);
      buf.en.resize(std::min(kDrawChunk, S), std::min(kRowTile, n));
      buf.lhs.resize(std::min(kRowTile, n), 2 * N);
    }
    const Index s0 = c * kDrawChunk, len = std::min(kDrawChunk, S - s0);
    auto sums = buf.sums.topRows(len);
    sums.setZero();
    for (Index k0 = 0; k0 < n; k0 += kRowTile) {
      const Index rows = std::min(kRowTile, n - k0);
      auto en = buf.en.topLeftCorner(len, rows);
      draw_factor_into(draws_active.middleRows(s0, len), data_active.middleRows(k0, rows), bandwidth, en);
      auto L = buf.lhs.topRows(rows);
      grid_factor(poi_grid, data_poi.middleRows(k0, rows), slice_d2.segment(k0, rows), bandwidth, L.leftCols(N));
      L.rightCols(N) = L.leftCols(N).array().colwise() * w_num.segment(k0, rows).array();
      L.leftCols(N).array().colwise() *= row_weights.segment(k0, rows).array();
      sums.noalias() += en * L;
    }
    const auto right = split_mean.draw_side(draws_active, s0, len, buf.mean_buf);
    MatrixXd& a = acc[static_cast<std::size_t>(c)];
    MatrixXd& d = defined[static_cast<std::size_t>(c)];
    VectorXd& ma = mu_acc[static_cast<std::size_t>(c)];
    a.setZero(T, N);
    d.setZero(T, N);
    ma.setZero(N);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto [g0, G] = blocks[b];
      buf.mu.noalias() = right * split_mean.grid_side(g0, G);
      buf.mu.array() += split_mean.offset();
      for (Index g = 0; g < G; ++g) {
        accumulate_draws(sums.col(g0 + g).data(), sums.col(N + g0 + g).data(), buf.mu.col(g).data(), len, F,
                         thresholds, a.col(g0 + g).data(), d.col(g0 + g).data(), ma(g0 + g));
      }
    }
  });

  MatrixXd pod = MatrixXd::Zero(N, T);
  MatrixXd n_defined = MatrixXd::Zero(N, T);
  mean.setZero(N);
  for (Index c = 0; c < n_chunks; ++c) {
    pod += acc[static_cast<std::size_t>(c)].transpose();
    n_defined += defined[static_cast<std::size_t>(c)].transpose();
    mean += mu_acc[static_cast<std::size_t>(c)];
  }
  pod = pod.binaryExpr(n_defined, [](double sum, double d) { return defined_average(sum, d); });
  mean /= static_cast<double>(S);
  return pod;
}

// ---- many resamples of one data set ----------------------------------------

struct ResampleIntegrator::Impl {
  // Sized once per thread; a resample uses the leading rows. Nothing here
  // grows with draws x rows: the draw side of the kernels is gathered one
  // tile of rows at a time, so a resample's memory is linear in the rows
  // (and the shared factors below are computed once per bootstrap).
  struct Workspace {
    MatrixXd lhs;       // rows x 2N: weighted grid side of the noise kernel
    MatrixXd mean_lhs;  // rows x N (Kriging) or draw monomials x N (polynomial)
    MatrixXd tile;      // draws x kRowTile: draw side of one tile of rows
    MatrixXd sums;      // draws x 2N: denominators, then numerators
    MatrixXd mu;        // draws x N
    MatrixXd reduced;   // rank x 2N: sums in the low-rank draw basis
    MatrixXd rtile;     // rank x kRowTile: low-rank draw side of one tile of rows
    MatrixXd redo_tile; // draws to redo x kRowTile: their exact draw side of one tile of rows
    MatrixXd redo_sums; // draws to redo x 2N
    std::vector<char> redo;
    VectorXd acc, defined, mu_sum;
  };

  Index N = 0, S = 0, n = 0;
  pod::FastCdf F;
  MatrixXd grid_noise;  // n x N
  MatrixXd draw_noise;  // S x n
  // draw_noise ~= low_rank->left * low_rank->right within low_rank->max_error per entry.
  std::optional<pod::LowRankFactors> low_rank;
  double low_rank_rounding = 0.0;  // rounding of the sums through the factors, per sqrt(term)
  MatrixXd draws_active;           // S x active nuisances
  MatrixXd data_active;            // n x active nuisances
  double bandwidth = 0.0;
  bool kriging = false;
  double kernel_constant = 1.0;
  MatrixXd grid_mean;   // Kriging: n x N at the length scale; polynomial: grid monomials, N x a
  MatrixXd draw_mean;   // Kriging: S x n at the length scale; polynomial: draw monomials, S x b
  std::optional<PolynomialSplit> split;
  pod::InputScaling scaling;  // polynomial: the refits' input scaling
  mutable tbb::enumerable_thread_specific<Workspace> workspaces;

  explicit Impl(const pod::DistributionInfo& dist) : F(dist) {}

  void low_rank_sums(Workspace& ws, std::span<const Index> rows, const Eigen::Ref<const MatrixXd>& lhs) const;
};

ResampleIntegrator::ResampleIntegrator(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                       const MatrixXd& X, double bandwidth, const pod::DistributionInfo& dist_info,
                                       const pod::ModelParams& structure, const MultiDimPodOptions& options,
                                       const pod::InputScaling& polynomial_scaling)
    : impl_(std::make_unique<Impl>(dist_info)) {
  Impl& im = *impl_;
  const Index q = poi_grid.cols();
  const auto p = q + static_cast<Index>(nuisance_ranges.size());
  if (X.cols() != p) {
    throw InvalidArgument(fmt::format("The model has {} inputs but the grid and nuisance ranges give {}", X.cols(), p));
  }
  const Layout lay = resolve_layout(q, nuisance_ranges, options);
  validate_noise_model(X, VectorXd::Zero(X.rows()), VectorXd::Zero(X.rows()), bandwidth, p);
  const MatrixXd draws = nuisance_draws(nuisance_ranges, options.n_mc_samples);
  const MatrixXd draws_active = select_columns(draws, lay.active_draw);
  im.N = poi_grid.rows();
  im.S = draws.rows();
  im.n = X.rows();
  const MatrixXd data_poi = select_columns(X, lay.poi);
  const MatrixXd data_active = select_columns(X, lay.active);
  const VectorXd slice_d2 = slice_distances(X, lay);
  im.grid_noise.resize(im.n, im.N);
  grid_factor(poi_grid, data_poi, slice_d2, bandwidth, im.grid_noise);
  // The draw side of every row (draws x rows exponentials, the largest
  // part of the set-up) in parallel blocks of rows; each entry is computed
  // alone, so the result does not depend on the thread count.
  im.draw_noise.resize(im.S, im.n);
  tbb::parallel_for(Index{0}, (im.n + kRowTile - 1) / kRowTile, [&](Index b) {
    const Index k0 = b * kRowTile, len = std::min(kRowTile, im.n - k0);
    draw_factor_into(draws_active, data_active.middleRows(k0, len), bandwidth, im.draw_noise.middleCols(k0, len));
  });
  im.draws_active = draws_active;
  im.data_active = data_active;
  im.bandwidth = bandwidth;
  if (const auto* kernel = std::get_if<pod::KrigingKernel>(&structure)) {
    const double len = kernel->length_scale;
    if (!(len > 0.0) || !std::isfinite(len)) {
      throw InvalidArgument(fmt::format("Kriging length scale must be a positive number, got {}", repr(len)));
    }
    im.kriging = true;
    im.kernel_constant = kernel->constant;
    im.grid_mean.resize(im.n, im.N);
    grid_factor(poi_grid, data_poi, slice_d2, len, im.grid_mean);
    draw_factor(draws_active, data_active, len, im.draw_mean);
  } else {
    const int degree = std::get<int>(structure);
    if (degree < 0) throw InvalidArgument(fmt::format("Polynomial degree must be at least 0, got {}", degree));
    if (!polynomial_scaling.is_identity() && polynomial_scaling.centre.size() != p) {
      throw InvalidArgument(fmt::format("The polynomial scaling has {} inputs, the model {}",
                                        polynomial_scaling.centre.size(), p));
    }
    im.scaling = polynomial_scaling;
    im.split.emplace(static_cast<int>(p), degree, scaled_layout(lay, polynomial_scaling));
    im.grid_mean = im.split->grid_monomials(scale_columns(poi_grid, lay.poi, polynomial_scaling));
    im.draw_mean = im.split->draw_monomials(scale_columns(draws_active, lay.active, polynomial_scaling));
  }
}

bool ResampleIntegrator::use_low_rank_draws(std::size_t curves) {
  Impl& im = *impl_;
  // Below these sizes a curve's exact products are cheap and the
  // factorisation would not pay for itself.
  if (im.S < kLowRankMinDraws || im.n < kLowRankMinRows || im.draws_active.cols() == 0) return false;
  // Before anything is built: the rank the bandwidth predicts against the
  // spread of draws and data, and how large a skeleton still pays over
  // these curves. A kernel without a useful low-rank form stops here.
  std::vector<double> spreads;
  Index widest = 0;
  for (Index j = 0; j < im.draws_active.cols(); ++j) {
    const double lo = std::min(im.draws_active.col(j).minCoeff(), im.data_active.col(j).minCoeff());
    const double hi = std::max(im.draws_active.col(j).maxCoeff(), im.data_active.col(j).maxCoeff());
    spreads.push_back(hi - lo);
    if (spreads.back() > spreads[static_cast<std::size_t>(widest)]) widest = j;
  }
  const auto plan = pod::plan_low_rank({.draws = im.S,
                                        .rows = im.n,
                                        .sum_columns = 2 * im.N,
                                        .curves = curves,
                                        .estimated_rank = pod::gaussian_kernel_rank_estimate(spreads, im.bandwidth),
                                        .coordinates = im.draws_active.cols()});
  if (!plan) return false;
  // The skeleton on a sample of about twice the expected rank, data rows
  // spread evenly along the nuisance of widest spread; a sample
  // that the skeleton nearly fills has not revealed the rank and doubles,
  // as does one whose skeleton fails the check, up to the plan's limit.
  // A skeleton above the plan's rank ends the search: the exact products
  // are cheaper.
  Index sample = plan->first_sample;
  for (std::size_t t = 0;;) {
    const double tolerance = kSkeletonTolerances[t];
    const auto columns = pod::spread_columns(im.data_active.col(widest), sample);
    auto skeleton = pod::row_skeleton_on(im.draw_noise, columns, plan->max_rank, tolerance);
    if (!skeleton) return false;
    const auto rank = static_cast<Index>(skeleton->rows.size());
    const bool can_grow = sample < plan->last_sample;
    if (2 * rank > sample && can_grow) {
      sample = std::min(2 * sample, plan->last_sample);
      continue;
    }
    MatrixXd right(rank, im.n);
    for (Index j = 0; j < rank; ++j) right.row(j) = im.draw_noise.row(skeleton->rows[static_cast<std::size_t>(j)]);
    const double error = pod::max_entry_error(im.draw_noise, skeleton->interpolation, right);
    if (error <= kLowRankMaxError) {
      const double lebesgue = skeleton->interpolation.cwiseAbs().rowwise().sum().maxCoeff();
      im.low_rank = pod::LowRankFactors{std::move(skeleton->interpolation), std::move(right), error};
      im.low_rank_rounding = kRoundingSafety * std::numeric_limits<double>::epsilon() * lebesgue;
      return true;
    }
    if (can_grow) {
      sample = std::min(2 * sample, plan->last_sample);
    } else if (++t == std::size(kSkeletonTolerances)) {
      return false;
    }
  }
}

// The noise model's kernel sums of one resample through the low-rank draw
// side: sums = left * (right[:, rows] * lhs). Every entry of the draw side
// is within max_error of the truth and lhs is non-negative, so an entry's
// error is at most max_error times its column sum of lhs (plus rounding).
// Entries not proven within kLowRankRelError of their value (the draw sits
// where the resample's weight is vanishingly small, typically in a gap of
// the data) are recomputed exactly, one draw's row at a time.
void ResampleIntegrator::Impl::low_rank_sums(Workspace& ws, std::span<const Index> rows,
                                             const Eigen::Ref<const MatrixXd>& lhs) const {
  const Impl& im = *this;
  const pod::LowRankFactors& f = *im.low_rank;
  const Index r = f.right.rows(), u = lhs.rows(), S = im.S, cols = lhs.cols();
  if (ws.reduced.rows() != r) {
    ws.reduced.resize(r, cols);
    ws.rtile.resize(r, kRowTile);
  }
  ws.reduced.setZero();
  for (Index k0 = 0; k0 < u; k0 += kRowTile) {
    const Index len = std::min(kRowTile, u - k0);
    auto tile = ws.rtile.leftCols(len);
    for (Index k = 0; k < len; ++k) tile.col(k) = f.right.col(rows[static_cast<std::size_t>(k0 + k)]);
    ws.reduced.noalias() += tile * lhs.middleRows(k0, len);
  }
  auto& sums = ws.sums;
  sums.noalias() = f.left * ws.reduced;

  const double per_weight =
      f.max_error + im.low_rank_rounding * (std::sqrt(static_cast<double>(r)) + std::sqrt(static_cast<double>(u)));
  ws.redo.assign(static_cast<std::size_t>(S), 0);
  bool any = false;
  for (Index c = 0; c < cols; ++c) {
    const double floor = per_weight * lhs.col(c).sum() / kLowRankRelError;
    const double* col = sums.col(c).data();
    for (Index s = 0; s < S; ++s) {
      if (!(col[s] >= floor)) {
        ws.redo[static_cast<std::size_t>(s)] = 1;
        any = true;
      }
    }
  }
  if (!any) return;
  // The draws to redo, gathered tile by tile as the exact path does.
  std::vector<Index> redo_draws;
  for (Index s = 0; s < S; ++s) {
    if (ws.redo[static_cast<std::size_t>(s)] != 0) redo_draws.push_back(s);
  }
  const auto m = static_cast<Index>(redo_draws.size());
  ws.redo_sums.setZero(m, cols);
  ws.redo_tile.resize(m, kRowTile);
  for (Index k0 = 0; k0 < u; k0 += kRowTile) {
    const Index len = std::min(kRowTile, u - k0);
    auto tile = ws.redo_tile.leftCols(len);
    for (Index k = 0; k < len; ++k) {
      const double* src = im.draw_noise.col(rows[static_cast<std::size_t>(k0 + k)]).data();
      for (Index i = 0; i < m; ++i) tile(i, k) = src[redo_draws[static_cast<std::size_t>(i)]];
    }
    ws.redo_sums.noalias() += tile * lhs.middleRows(k0, len);
  }
  for (Index i = 0; i < m; ++i) sums.row(redo_draws[static_cast<std::size_t>(i)]) = ws.redo_sums.row(i);
}

VectorXd ResampleIntegrator::curve(std::span<const Index> rows, const VectorXd& counts, const VectorXd& residuals,
                                   const ResampleMean& mean, double threshold) const {
  const Impl& im = *impl_;
  const auto u = static_cast<Index>(rows.size());
  if (counts.size() != u || residuals.size() != u) {
    throw InvalidArgument(fmt::format("Noise model needs one residual per data row (rows {}, residuals {})", u,
                                      residuals.size()));
  }
  if (!residuals.allFinite()) throw InvalidArgument("Noise model data rows and residuals must be finite numbers");
  Impl::Workspace& ws = im.workspaces.local();
  const Index N = im.N, S = im.S;
  if (ws.sums.rows() != S) {
    ws.lhs.resize(im.n, 2 * N);
    ws.tile.resize(S, std::min(kRowTile, im.n));
    ws.sums.resize(S, 2 * N);
    ws.mu.resize(S, N);
    if (im.kriging) ws.mean_lhs.resize(im.n, N);
  }
  if (u > im.n) throw InvalidArgument(fmt::format("A resample has {} distinct rows but the data only {}", u, im.n));

  // Operands of this resample: its rows of the fixed grid factors, with the
  // counts (and squared residuals) as weights.
  auto lhs = ws.lhs.topRows(u);
  const VectorXd w_num = counts.array() * residuals.array().square();
  for (Index g = 0; g < N; ++g) {
    const auto src = im.grid_noise.col(g);
    for (Index k = 0; k < u; ++k) {
      const double e = src(rows[static_cast<std::size_t>(k)]);
      lhs(k, g) = e * counts(k);
      lhs(k, N + g) = e * w_num(k);
    }
  }
  double offset = 0.0;
  auto mean_lhs = ws.mean_lhs.topRows(im.kriging ? u : ws.mean_lhs.rows());
  if (im.kriging) {
    if (static_cast<Index>(mean.weights.size()) != u) {
      throw InvalidArgument(fmt::format("Kriging mean needs one weight per row (rows {}, weights {})", u, mean.weights.size()));
    }
    offset = mean.prior_mean;
    for (Index g = 0; g < N; ++g) {
      const auto src = im.grid_mean.col(g);
      for (Index k = 0; k < u; ++k) {
        mean_lhs(k, g) = src(rows[static_cast<std::size_t>(k)]) * (im.kernel_constant * mean.weights[static_cast<std::size_t>(k)]);
      }
    }
  } else {
    if (mean.polynomial == nullptr || mean.polynomial->coefficients.size() != static_cast<Index>(im.split->n_terms())) {
      throw InvalidArgument("PoD integration needs a fitted mean model");
    }
    if (!(mean.polynomial->scaling == im.scaling)) {
      throw InvalidArgument("A resample's polynomial must be fitted with the integrator's input scaling");
    }
    offset = mean.polynomial->intercept;
    ws.mean_lhs.noalias() = (im.grid_mean * im.split->coupling(mean.polynomial->coefficients)).transpose();
  }

  // Kernel sums for every draw and grid point, one tile of rows at a time
  // (draw side gathered into a cache-sized tile), tiles added in row order.
  auto& sums = ws.sums;
  auto& mu = ws.mu;
  sums.setZero();
  if (im.kriging) {
    mu.setZero();
  } else {
    mu.noalias() = im.draw_mean * ws.mean_lhs;
  }
  if (im.low_rank) im.low_rank_sums(ws, rows, lhs);
  for (Index k0 = 0; k0 < u; k0 += kRowTile) {
    const Index len = std::min(kRowTile, u - k0);
    auto tile = ws.tile.leftCols(len);
    if (!im.low_rank) {
      for (Index k = 0; k < len; ++k) tile.col(k) = im.draw_noise.col(rows[static_cast<std::size_t>(k0 + k)]);
      sums.noalias() += tile * lhs.middleRows(k0, len);
    }
    if (im.kriging) {
      for (Index k = 0; k < len; ++k) tile.col(k) = im.draw_mean.col(rows[static_cast<std::size_t>(k0 + k)]);
      mu.noalias() += tile * mean_lhs.middleRows(k0, len);
    }
  }
  mu.array() += offset;

  // Draws in chunks, accumulated in draw order per grid point.
  const double t[1] = {threshold};
  ws.acc.setZero(N);
  ws.defined.setZero(N);
  ws.mu_sum.setZero(N);
  for (Index s0 = 0; s0 < S; s0 += kDrawChunk) {
    const Index len = std::min(kDrawChunk, S - s0);
    for (Index g = 0; g < N; ++g) {
      accumulate_draws(sums.col(g).data() + s0, sums.col(N + g).data() + s0, mu.col(g).data() + s0, len, im.F, t,
                       &ws.acc(g), &ws.defined(g), ws.mu_sum(g));
    }
  }
  return ws.acc.binaryExpr(ws.defined, [](double sum, double d) { return defined_average(sum, d); });
}

ResampleIntegrator::~ResampleIntegrator() = default;

}  // namespace detail

PodSpectrum compute_multi_dim_pod(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                  const pod::MeanModel& model, const MatrixXd& X_train, const VectorXd& residuals,
                                  double bandwidth, const pod::DistributionInfo& dist_info,
                                  const std::vector<double>& thresholds, const MultiDimPodOptions& options) {
  PodSpectrum out;
  out.pod = detail::integrate_weighted(poi_grid, nuisance_ranges, model, X_train, residuals,
                                       VectorXd::Ones(X_train.rows()), bandwidth, dist_info, thresholds, options,
                                       out.mean);
  return out;
}

PodCurve compute_multi_dim_pod(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                               const pod::MeanModel& model, const MatrixXd& X_train, const VectorXd& residuals,
                               double bandwidth, const pod::DistributionInfo& dist_info, double threshold,
                               const MultiDimPodOptions& options) {
  PodCurve out;
  const double t[1] = {threshold};
  out.pod = detail::integrate_weighted(poi_grid, nuisance_ranges, model, X_train, residuals,
                                       VectorXd::Ones(X_train.rows()), bandwidth, dist_info, t, options, out.mean)
                .col(0);
  return out;
}

}  // namespace tessaron::integration

namespace tessaron::pod {

integration::PodCurve compute_pod_curve(const Eigen::MatrixXd& X_eval, const MeanModel& mean_model,
                                        const Eigen::MatrixXd& X, const Eigen::VectorXd& residuals, double bandwidth,
                                        const DistributionInfo& dist_info, double threshold) {
  const FastCdf F(dist_info);
  integration::PodCurve out;
  out.mean = mean_model.predict(X_eval);
  const Eigen::VectorXd sigma = predict_local_std(X, residuals, X_eval, bandwidth);
  out.pod.resize(X_eval.rows());
  for (Eigen::Index i = 0; i < X_eval.rows(); ++i) out.pod(i) = 1.0 - F.cdf((threshold - out.mean(i)) / sigma(i));
  return out;
}

}  // namespace tessaron::pod
