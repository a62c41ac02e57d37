/*
 * Computes probability of detection (PoD) over a grid of PoI points by averaging over nuisance
 * variables. nuisance_draws gives a seeded stratified sample of the nuisance ranges, or a single
 * fixed row. For each grid row and draw, detail::integrate_weighted evaluates the mean model and a
 * kernel-weighted local noise sigma, turns them into 1 - F((threshold - mu) / sigma), and averages
 * over the draws. The Gaussian kernel factors into a PoI part and a nuisance part. The mean model
 * (SplitMean) and the noise kernel are both split that way, so each block of 32 grid rows reduces
 * to matrix products against nuisance factors built once. compute_pod_curve instead evaluates at
 * full input points with no nuisance averaging.
 */
#include "tessaron/integration.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "tessaron/errors.hpp"
#include "tessaron/format.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/random.hpp"

namespace tessaron::integration {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Grid points per task: large enough for an efficient matrix product, small
// enough that the per-task buffers (2 * block x draws) stay in cache-sized chunks.
constexpr Index kGridBlock = 32;
// Replacement of an exactly zero kernel row sum, as in predict_local_std.
constexpr double kZeroRowSum = 1e-10;
// Above this a reciprocal could underflow; such sigmas take the division path.
constexpr double kHuge = 1e300;

// Maps each grid column and each nuisance entry to its position among the model's inputs.
struct Placement {
  std::vector<Index> poi;       // model column of each grid column
  std::vector<Index> nuisance;  // model column of each nuisance entry
};

// Returns the first match, so a name listed twice in feature_names always resolves to its first
// position.
Index position_of(const std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) {
    throw InvalidArgument(fmt::format("Variable '{}' is not among the feature names {}", name, repr(names)));
  }
  return static_cast<Index>(it - names.begin());
}

// Names are used only when both feature_names and poi_names are given. Otherwise grid columns take
// positions 0..q-1 and nuisance ranges take q..q+m-1, in map order. For example, q = 1 with
// features [a, b, c], poi [b] and ranges {a, c} gives poi [1] and nuisance [0, 2].
Placement place_columns(Index q, const NuisanceRanges& ranges, const MultiDimPodOptions& options) {
  Placement p;
  const Index m = static_cast<Index>(ranges.size());
  if (!options.feature_names.empty() && !options.poi_names.empty()) {
    if (static_cast<Index>(options.poi_names.size()) != q) {
      throw InvalidArgument(
          fmt::format("The grid has {} columns but {} PoI names were given", q, options.poi_names.size()));
    }
    for (const auto& name : options.poi_names) p.poi.push_back(position_of(options.feature_names, name));
    for (const auto& [name, range] : ranges) p.nuisance.push_back(position_of(options.feature_names, name));
    // The q + m claims must be distinct and below q + m, so together they form a permutation of
    // the model inputs. A name that lands past the model's inputs, or on a position already taken,
    // throws.
    std::vector<bool> used(static_cast<std::size_t>(q + m), false);
    auto claim = [&](Index pos, const std::string& name) {
      if (pos >= q + m || used[static_cast<std::size_t>(pos)]) {
        throw InvalidArgument(fmt::format("Variable '{}' cannot be placed: each model input needs exactly one role", name));
      }
      used[static_cast<std::size_t>(pos)] = true;
    };
    for (Index j = 0; j < q; ++j) claim(p.poi[static_cast<std::size_t>(j)], options.poi_names[static_cast<std::size_t>(j)]);
    Index e = 0;
    for (const auto& [name, range] : ranges) claim(p.nuisance[static_cast<std::size_t>(e++)], name);
  } else {
    for (Index j = 0; j < q; ++j) p.poi.push_back(j);
    for (Index e = 0; e < m; ++e) p.nuisance.push_back(q + e);
  }
  return p;
}

MatrixXd select_columns(const MatrixXd& X, const std::vector<Index>& cols) {
  MatrixXd out(X.rows(), static_cast<Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) out.col(static_cast<Index>(j)) = X.col(cols[j]);
  return out;
}

// exp(-|a_r - b_c|^2 / (2 len^2)) for rows r of A and rows c of B, written
// into out (rows(A) x rows(B)); exact per-column differences.
void gaussian_factor(const Eigen::Ref<const MatrixXd>& A, const MatrixXd& B, double len, MatrixXd& out) {
  out.setZero(A.rows(), B.rows());
  for (Index j = 0; j < A.cols(); ++j) {
    // Each input column adds its squared difference over the whole rows(A) x rows(B) block. With
    // no columns, out stays 0 and the factor is 1 everywhere, so an empty nuisance set leaves the
    // kernel unchanged.
    out.array() += (A.col(j).replicate(1, B.rows()).rowwise() - B.col(j).transpose()).array().square();
  }
  out = pod::kernel_exp(out.array() * (-0.5 / (len * len)));
}

// Mean model split into a PoI factor and a nuisance factor:
//   mean(g, s) = offset + sum_j left(g, j) * right(j, s),
// where `left` is built per grid block and `right` once per call.
class SplitMean {
 public:
  // For kriging, the Gaussian kernel is the product of a PoI factor and a nuisance factor. So
  // left(g, i) = k_poi(g, i) * constant * w_i and right(i, s) = k_nuis(s, i), and summing their
  // product over i gives the kriging sum.
  SplitMean(const pod::MeanModel& model, const Placement& place, const MatrixXd& draws) {
    if (const auto* poly = model.polynomial()) {
      init_polynomial(*poly, place, draws);
    } else if (const auto* kr = model.kriging()) {
      kriging_ = true;
      len_ = kr->kernel.length_scale;
      offset_ = kr->prior_mean;
      train_poi_ = select_columns(kr->X_train, place.poi);
      // The kernel constant is folded into the weights once, not once per block.
      train_weights_ = kr->kernel.constant * kr->weights;
      MatrixXd Kn;
      gaussian_factor(draws, select_columns(kr->X_train, place.nuisance), len_, Kn);
      // Stored as training rows x draws, so evaluate needs only one product per block.
      right_ = Kn.transpose();
    } else {
      throw InvalidArgument("PoD integration needs a fitted mean model");
    }
  }

  /// mean values for a block of grid rows: out (block x draws).
  void evaluate(const Eigen::Ref<const MatrixXd>& grid_block, MatrixXd& left, MatrixXd& out) const {
    // left and out are per-thread buffers that are resized here, so one instance serves every
    // block concurrently through this const method.
    if (kriging_) {
      gaussian_factor(grid_block, train_poi_, len_, left);
      left.array().rowwise() *= train_weights_.transpose().array();
    } else {
      left.resize(grid_block.rows(), static_cast<Index>(poi_exponents_.size()));
      for (Index g = 0; g < grid_block.rows(); ++g) {
        for (std::size_t a = 0; a < poi_exponents_.size(); ++a) {
          left(g, static_cast<Index>(a)) = monomial(grid_block.row(g), poi_exponents_[a]);
        }
      }
    }
    out.noalias() = left * right_;
    out.array() += offset_;
  }

 private:
  // Built by repeated multiplication. All-zero exponents give 1, which is the term that carries a
  // pure PoI or pure nuisance coefficient.
  static double monomial(const Eigen::Ref<const Eigen::RowVectorXd>& x, const std::vector<int>& e) {
    double v = 1.0;
    for (std::size_t j = 0; j < e.size(); ++j) {
      for (int k = 0; k < e[j]; ++k) v *= x(static_cast<Index>(j));
    }
    return v;
  }

  // For example, with poi [0] and nuisance [1], the term x0^2 * x1 splits into PoI exponents [2]
  // and nuisance exponents [1]. Terms sharing both parts add into the same entry of C.
  void init_polynomial(const pod::PolynomialFit& poly, const Placement& place, const MatrixXd& draws) {
    // Each term is a PoI monomial times a nuisance monomial: group the
    // coefficients by the pair so the mean over grid x draws is
    // (grid monomials) * C * (draw monomials)^T.
    offset_ = poly.intercept;
    // Each distinct exponent vector gets one index, in first-seen order.
    std::map<std::vector<int>, std::size_t> poi_index, nuis_index;
    std::vector<std::vector<int>> nuis_exponents;
    std::vector<std::tuple<std::size_t, std::size_t, double>> entries;
    const auto exps = poly.exponents();
    for (std::size_t t = 0; t < exps.size(); ++t) {
      const double c = poly.coefficients(static_cast<Index>(t));
      // Zero coefficients are skipped, so they add no rows or columns to C.
      if (c == 0.0) continue;
      std::vector<int> ep, en;
      for (Index pos : place.poi) ep.push_back(exps[t][static_cast<std::size_t>(pos)]);
      for (Index pos : place.nuisance) en.push_back(exps[t][static_cast<std::size_t>(pos)]);
      auto [pi, p_new] = poi_index.emplace(ep, poi_exponents_.size());
      if (p_new) poi_exponents_.push_back(ep);
      auto [ni, n_new] = nuis_index.emplace(en, nuis_exponents.size());
      if (n_new) nuis_exponents.push_back(en);
      entries.emplace_back(pi->second, ni->second, c);
    }
    MatrixXd C = MatrixXd::Zero(static_cast<Index>(poi_exponents_.size()), static_cast<Index>(nuis_exponents.size()));
    for (const auto& [a, b, c] : entries) C(static_cast<Index>(a), static_cast<Index>(b)) += c;
    MatrixXd Mn(draws.rows(), static_cast<Index>(nuis_exponents.size()));
    for (Index s = 0; s < draws.rows(); ++s) {
      for (std::size_t b = 0; b < nuis_exponents.size(); ++b) Mn(s, static_cast<Index>(b)) = monomial(draws.row(s), nuis_exponents[b]);
    }
    // right_ is (PoI monomials) x draws; the nuisance monomials are evaluated at the draws once
    // here.
    right_ = C * Mn.transpose();
  }

  bool kriging_ = false;
  double len_ = 1.0;
  double offset_ = 0.0;
  MatrixXd train_poi_;
  VectorXd train_weights_;
  std::vector<std::vector<int>> poi_exponents_;
  MatrixXd right_;  // (PoI factors) x draws
};

// Scratch matrices held per thread and reused across that thread's blocks.
struct BlockBuffers {
  MatrixXd ep;     // block x n: PoI kernel factor
  MatrixXd lhs;    // 2 block x n: weighted PoI factors (denominator rows, then numerator rows)
  MatrixXd sums;   // 2 block x draws
  MatrixXd left;   // block x mean factors
  MatrixXd mu;     // block x draws
  std::vector<double> acc;
};

void validate_noise_model(const MatrixXd& X_train, const VectorXd& residuals, const VectorXd& weights,
                          double bandwidth, Index p) {
  if (X_train.cols() != p) {
    throw InvalidArgument(fmt::format("The noise model's data have {} columns, the model {}", X_train.cols(), p));
  }
  if (residuals.size() != X_train.rows() || weights.size() != X_train.rows()) {
    throw InvalidArgument(fmt::format("Noise model needs one residual per data row (rows {}, residuals {})",
                                      X_train.rows(), residuals.size()));
  }
  // The negated comparison also rejects a NaN bandwidth.
  if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
    throw InvalidArgument(fmt::format("Bandwidth must be a positive number, got {}", repr(bandwidth)));
  }
  if (!X_train.allFinite() || !residuals.allFinite()) {
    throw InvalidArgument("Noise model data rows and residuals must be finite numbers");
  }
}

}  // namespace

// Draws are seeded with kDefaultSeed, so every call gives the same sample. For example, with S =
// 4, stratum 1, u = 0.5 and range (2, 6), the value is 0.375 * 4 + 2 = 3.5.
MatrixXd nuisance_draws(const NuisanceRanges& nuisance_ranges, int n_mc_samples) {
  const auto m = static_cast<Index>(nuisance_ranges.size());
  bool active = false;
  for (const auto& [name, range] : nuisance_ranges) {
    if (!std::isfinite(range.first) || !std::isfinite(range.second)) {
      throw InvalidArgument(fmt::format("Nuisance range of '{}' must be finite, got ({}, {})", name,
                                        repr(range.first), repr(range.second)));
    }
    // One range with distinct ends is enough to switch on sampling; degenerate ranges then give
    // width 0, so each of their draws equals the lower end.
    active = active || range.first != range.second;
  }
  // When all ranges are degenerate (including an empty map), the single fixed row is returned and
  // n_mc_samples is not checked, so integration averages over S = 1.
  if (!active) {
    MatrixXd fixed(1, m);
    Index e = 0;
    for (const auto& [name, range] : nuisance_ranges) fixed(0, e++) = range.first;
    return fixed;
  }
  if (n_mc_samples < 1) throw InvalidArgument(fmt::format("n_mc_samples must be at least 1, got {}", n_mc_samples));
  const auto S = static_cast<std::size_t>(n_mc_samples);
  MatrixXd draws(static_cast<Index>(S), m);
  Rng rng(kDefaultSeed);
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

// Sigma at (g, s) is sqrt(sum_i w_i r_i^2 K_i / sum_i w_i K_i), where K_i is the PoI factor times
// the nuisance factor for data row i. `mean` receives, for each grid row, the average of the mean
// model over the draws.
MatrixXd integrate_weighted(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges, const pod::MeanModel& model,
                            const MatrixXd& X_train, const VectorXd& residuals, const VectorXd& row_weights,
                            double bandwidth, const pod::DistributionInfo& dist_info, std::span<const double> thresholds,
                            const MultiDimPodOptions& options, VectorXd& mean) {
  const Index N = poi_grid.rows(), q = poi_grid.cols();
  const auto m = static_cast<Index>(nuisance_ranges.size());
  const Index p = q + m;
  // Checks run before any draw is made: the input count, then placement, then the noise data.
  if (model.n_inputs() != p) {
    throw InvalidArgument(fmt::format("The model has {} inputs but the grid and nuisance ranges give {}", model.n_inputs(), p));
  }
  const Placement place = place_columns(q, nuisance_ranges, options);
  validate_noise_model(X_train, residuals, row_weights, bandwidth, p);
  const pod::FastCdf F(dist_info);
  const MatrixXd draws = nuisance_draws(nuisance_ranges, options.n_mc_samples);
  const Index S = draws.rows();
  const Index n = X_train.rows();
  const auto T = thresholds.size();

  // Nuisance factor of the noise kernel, data x draws (computed once).
  const MatrixXd data_poi = select_columns(X_train, place.poi);
  MatrixXd en;
  gaussian_factor(draws, select_columns(X_train, place.nuisance), bandwidth, en);
  const MatrixXd en_t = en.transpose();
  // The untransposed copy is released; only en_t is used from here on.
  en.resize(0, 0);
  const VectorXd w_den = row_weights;
  const VectorXd w_num = row_weights.array() * residuals.array().square();
  const SplitMean split_mean(model, place, draws);

  MatrixXd pod(N, static_cast<Index>(T));
  mean.resize(N);
  // The block count rounds up. For example, N = 70 gives 3 blocks of 32, 32 and 6 rows.
  const Index n_blocks = (N + kGridBlock - 1) / kGridBlock;
  tbb::enumerable_thread_specific<BlockBuffers> buffers;
  // Each grid row is written by exactly one block, and its sum over draws runs in a fixed order,
  // so results do not depend on how TBB schedules the blocks.
  tbb::parallel_for(tbb::blocked_range<Index>(0, n_blocks, 1), [&](const tbb::blocked_range<Index>& r) {
    BlockBuffers& buf = buffers.local();
    buf.acc.resize(T);
    for (Index blk = r.begin(); blk < r.end(); ++blk) {
      const Index g0 = blk * kGridBlock, G = std::min(kGridBlock, N - g0);
      const auto grid_block = poi_grid.middleRows(g0, G);
      gaussian_factor(grid_block, data_poi, bandwidth, buf.ep);
      // Stacking the weighted PoI factors lets one product give both sums. Rows 0..G-1 of sums
      // hold the denominators and rows G..2G-1 the numerators.
      buf.lhs.resize(2 * G, n);
      buf.lhs.topRows(G) = buf.ep.array().rowwise() * w_den.transpose().array();
      buf.lhs.bottomRows(G) = buf.ep.array().rowwise() * w_num.transpose().array();
      buf.sums.noalias() = buf.lhs * en_t;
      split_mean.evaluate(grid_block, buf.left, buf.mu);
      for (Index g = 0; g < G; ++g) {
        std::fill(buf.acc.begin(), buf.acc.end(), 0.0);
        double mu_sum = 0.0;
        for (Index s = 0; s < S; ++s) {
          const double den = buf.sums(g, s);
          // An exactly zero denominator is replaced by 1e-10, so sigma becomes sqrt(numerator /
          // 1e-10).
          const double sigma = std::sqrt(buf.sums(G + g, s) / (den == 0.0 ? kZeroRowSum : den));
          const double mu = buf.mu(g, s);
          mu_sum += mu;
          // The fast path multiplies by a reciprocal. Sigma of 0, NaN, or at least 1e300 falls
          // through to a true division.
          if (sigma > 0.0 && sigma < kHuge) {
            const double inv_sigma = 1.0 / sigma;
            for (std::size_t k = 0; k < T; ++k) buf.acc[k] += 1.0 - F.cdf((thresholds[k] - mu) * inv_sigma);
          } else {
            // A true division where sigma is 0 (or NaN): +-inf gives a PoD of
            // exactly 0 or 1, and a mean equal to the threshold gives NaN.
            for (std::size_t k = 0; k < T; ++k) buf.acc[k] += 1.0 - F.cdf((thresholds[k] - mu) / sigma);
          }
        }
        // Each threshold's PoD is the mean over the S draws.
        for (std::size_t k = 0; k < T; ++k) pod(g0 + g, static_cast<Index>(k)) = buf.acc[k] / static_cast<double>(S);
        mean(g0 + g) = mu_sum / static_cast<double>(S);
      }
    }
  });
  return pod;
}

}  // namespace detail

PodSpectrum compute_multi_dim_pod(const MatrixXd& poi_grid, const NuisanceRanges& nuisance_ranges,
                                  const pod::MeanModel& model, const MatrixXd& X_train, const VectorXd& residuals,
                                  double bandwidth, const pod::DistributionInfo& dist_info,
                                  const std::vector<double>& thresholds, const MultiDimPodOptions& options) {
  PodSpectrum out;
  // Unit row weights make the denominator a plain kernel sum, and the numerator a kernel sum of
  // squared residuals.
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
  // The threshold is passed as a one-element span, and its single column is the curve.
  out.pod = detail::integrate_weighted(poi_grid, nuisance_ranges, model, X_train, residuals,
                                       VectorXd::Ones(X_train.rows()), bandwidth, dist_info, t, options, out.mean)
                .col(0);
  return out;
}

}  // namespace tessaron::integration

namespace tessaron::pod {

// Each row of X_eval is a full model input, so there are no draws and no averaging. Sigma comes
// from predict_local_std at those rows, and PoD uses a direct division with no reciprocal path.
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
