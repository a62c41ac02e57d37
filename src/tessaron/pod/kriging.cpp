#include "tessaron/pod/kriging.hpp"

#include <Eigen/Cholesky>
#include <fmt/format.h>
#include <nlopt.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>
#include <memory>

#include "tessaron/errors.hpp"

namespace tessaron::pod {
namespace {

constexpr Eigen::Index kLeafSize = 48;


// In-place inverse of a lower-triangular matrix (the upper part is left
// alone). Recursive blocking keeps the work in matrix products: n^3/3
// flops instead of the n^3 of a triangular solve against the identity.
void invert_lower(Eigen::Ref<Eigen::MatrixXd> L, Eigen::MatrixXd& scratch) {
  const Eigen::Index n = L.rows();
  if (n <= kLeafSize) {
    for (Eigen::Index j = 0; j < n; ++j) {
      L(j, j) = 1.0 / L(j, j);
      for (Eigen::Index i = j + 1; i < n; ++i) {
        double s = 0.0;
        for (Eigen::Index k = j; k < i; ++k) s += L(i, k) * L(k, j);
        L(i, j) = -s / L(i, i);
      }
    }
    return;
  }
  const Eigen::Index h = n / 2;
  auto A = L.topLeftCorner(h, h);
  auto B = L.bottomLeftCorner(n - h, h);
  auto C = L.bottomRightCorner(n - h, n - h);
  invert_lower(A, scratch);
  invert_lower(C, scratch);
  // Lower-left block of the inverse: -C^-1 B A^-1.
  auto T = scratch.topLeftCorner(n - h, h);
  T.noalias() = C.triangularView<Eigen::Lower>() * B;
  B.noalias() = -(T * A.triangularView<Eigen::Lower>());
}

// In place: the lower triangle of Z^T Z for a lower-triangular Z (the
// lower triangle of K^-1 when Z = L^-1).
void lower_gram(Eigen::Ref<Eigen::MatrixXd> Z, Eigen::MatrixXd& scratch) {
  const Eigen::Index n = Z.rows();
  if (n <= kLeafSize) {
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j <= i; ++j) {
        double s = 0.0;
        for (Eigen::Index k = i; k < n; ++k) s += Z(k, i) * Z(k, j);
        Z(i, j) = s;
      }
    }
    return;
  }
  const Eigen::Index h = n / 2;
  auto A = Z.topLeftCorner(h, h);
  auto B = Z.bottomLeftCorner(n - h, h);
  auto C = Z.bottomRightCorner(n - h, n - h);
  lower_gram(A, scratch);
  A.selfadjointView<Eigen::Lower>().rankUpdate(B.transpose());
  auto T = scratch.topLeftCorner(n - h, h);
  T.noalias() = C.triangularView<Eigen::Lower>().transpose() * B;
  B = T;
  lower_gram(C, scratch);
}

// The data of one search, shared read-only by its runs.
struct SearchData {
  Eigen::MatrixXd d2;  // squared distances between training rows
  Eigen::VectorXd yc;  // outcomes minus their mean
  double variance = 0.0;  // population variance of the outcomes: alpha = r * variance
  double closest_pair_d2 = std::numeric_limits<double>::infinity();  // smallest off-diagonal of d2
};

// Buffers of one optimiser run; the likelihood is evaluated in them.
class Workspace {
 public:
  explicit Workspace(const SearchData& data)
      : data_(data), n_(data.yc.size()), kc_(n_, n_), l_(n_, n_), scratch_(n_ - n_ / 2, n_ / 2), a_(n_), tmp_(n_) {}

  /// The likelihood at (c, l) with noise alpha; `grad` (when given)
  /// receives the derivatives with respect to (log c, log l, log alpha).
  double evaluate(double log_c, double log_l, double alpha, double* grad) {
    ++evaluations_;
    const double c = std::exp(log_c);
    const double l = std::exp(log_l);
    const double scale = -0.5 / (l * l);
    const auto& d2 = data_.d2;
    // Length scales well below the spacing of the rows leave off-diagonal
    // covariances so small that K equals (c + alpha) I to working precision:
    // the changes they make to the likelihood (of order n * max|K_ij| / K_ii
    // relative) and to its gradient lie below the rounding error of the
    // factorisation itself. The largest of them belongs to the closest pair
    // of rows, so the test costs nothing and the O(n^3) work is skipped.
    const double largest_off_diagonal = c * std::exp(data_.closest_pair_d2 * scale);
    const double diagonal_tolerance = std::numeric_limits<double>::epsilon() / static_cast<double>(n_);
    if (largest_off_diagonal <= diagonal_tolerance * (c + alpha)) return evaluate_diagonal(c, alpha, grad);
    for (Eigen::Index j = 0; j < n_; ++j) {
      const Eigen::Index m = n_ - j;
      kc_.col(j).tail(m) = (d2.col(j).tail(m).array() * scale).exp() * c;
    }
    // Same jitter ladder as fit_kriging_fixed, so the search scores the
    // covariance the final model will actually use.
    double jitter = 0.0;
    bool factored = false;
    for (int attempt = 0; attempt < 8 && !factored; ++attempt) {
      for (Eigen::Index j = 0; j < n_; ++j) l_.col(j).tail(n_ - j) = kc_.col(j).tail(n_ - j);
      l_.diagonal().array() += alpha + jitter;
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(l_);
      if (llt.info() == Eigen::Success) {
        factored = true;
        a_ = llt.solve(data_.yc);
      } else {
        jitter = jitter == 0.0 ? 1e-10 * std::max(c, 1e-300) : jitter * 100.0;
      }
    }
    if (!factored) {
      if (grad != nullptr) grad[0] = grad[1] = grad[2] = 0.0;
      return -std::numeric_limits<double>::max();
    }
    const double log_det_half = l_.diagonal().array().log().sum();
    const double lml =
        -0.5 * data_.yc.dot(a_) - log_det_half - 0.5 * static_cast<double>(n_) * std::log(2.0 * M_PI);
    if (grad == nullptr) return lml;

    // d lml / d theta = 0.5 * sum_ij (a_i a_j - Kinv_ij) dK_ij, with
    // dK/dlog c = Kc, dK/dlog l = Kc .* D2 / l^2 and dK/dlog alpha = alpha I;
    // one pass over the lower triangle of Kinv, formed in place of the factor.
    invert_lower(l_, scratch_);
    lower_gram(l_, scratch_);
    double sum_c = 0.0;
    double sum_l = 0.0;
    double sum_noise = 0.0;
    for (Eigen::Index j = 0; j < n_; ++j) {
      const double diag = a_(j) * a_(j) - l_(j, j);
      sum_c += diag * kc_(j, j);  // D2 is 0 on the diagonal
      sum_noise += diag;
      const Eigen::Index m = n_ - j - 1;
      if (m == 0) continue;
      auto t = tmp_.head(m).array();
      t = (a_.tail(m).array() * a_(j) - l_.col(j).tail(m).array()) * kc_.col(j).tail(m).array();
      sum_c += 2.0 * t.sum();
      sum_l += 2.0 * (t * d2.col(j).tail(m).array()).sum();
    }
    grad[0] = 0.5 * sum_c;
    grad[1] = 0.5 * sum_l / (l * l);
    grad[2] = 0.5 * sum_noise * alpha;
    return lml;
  }

  [[nodiscard]] int evaluations() const { return evaluations_; }
  [[nodiscard]] Eigen::Index n() const { return n_; }

 private:
  // K = (c + alpha) I to working precision: the same quantities as the
  // general path, in O(n).
  double evaluate_diagonal(double c, double alpha, double* grad) const {
    const double k = c + alpha;
    const double yy = data_.yc.squaredNorm();
    const auto nd = static_cast<double>(n_);
    const double lml = -0.5 * yy / k - 0.5 * nd * std::log(k) - 0.5 * nd * std::log(2.0 * M_PI);
    if (grad != nullptr) {
      const double per_unit = 0.5 * (yy / (k * k) - nd / k);
      grad[0] = per_unit * c;
      grad[1] = 0.0;
      grad[2] = per_unit * alpha;
    }
    return lml;
  }


 private:
  const SearchData& data_;
  Eigen::Index n_;
  Eigen::MatrixXd kc_;  // c * exp(-D2 / (2 l^2)), lower triangle
  Eigen::MatrixXd l_;   // Cholesky factor, then K^-1 (lower triangle)
  Eigen::MatrixXd scratch_;  // off-diagonal block products of the inverse
  Eigen::VectorXd a_;   // K^-1 yc
  Eigen::VectorXd tmp_;
  int evaluations_ = 0;
};

SearchData make_search_data(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
  SearchData data;
  data.d2 = squared_distances(X, X);  // exact differences: offsets change nothing
  data.yc = y.array() - y.mean();
  data.variance = data.yc.squaredNorm() / static_cast<double>(std::max<Eigen::Index>(y.size(), 1));
  for (Eigen::Index j = 0; j + 1 < data.d2.cols(); ++j) {
    data.closest_pair_d2 = std::min(data.closest_pair_d2, data.d2.col(j).tail(data.d2.rows() - j - 1).minCoeff());
  }
  return data;
}

// One optimiser run: (log c, log l) and, unless r is held fixed, log r.
struct RunState {
  Workspace* workspace;
  double variance = 0.0;       // alpha = r * variance
  double fixed_log_r = 0.0;    // used when the run has two dimensions
  unsigned dims = 3;
  double best_value = -std::numeric_limits<double>::infinity();
  std::array<double, 3> best_x{};
};

double nlopt_objective(unsigned /*n*/, const double* x, double* grad, void* state_ptr) {
  auto& state = *static_cast<RunState*>(state_ptr);
  const double log_r = state.dims == 3 ? x[2] : state.fixed_log_r;
  std::array<double, 3> g{};
  const double value = state.workspace->evaluate(x[0], x[1], std::exp(log_r) * state.variance,
                                                 grad != nullptr ? g.data() : nullptr);
  if (grad != nullptr) {
    for (unsigned k = 0; k < state.dims; ++k) grad[k] = g[k];
  }
  if (value > state.best_value) {
    state.best_value = value;
    state.best_x = {x[0], x[1], log_r};
  }
  // The optimiser sees the likelihood per training row: gradients of order
  // one whatever n is, which keeps its first line-search steps sensible and
  // saves evaluations. The maximiser is the same.
  const double per_row = 1.0 / static_cast<double>(state.workspace->n());
  if (grad != nullptr) {
    for (unsigned k = 0; k < state.dims; ++k) grad[k] *= per_row;
  }
  return value * per_row;
}

struct RunResult {
  double value = -std::numeric_limits<double>::infinity();
  KrigingKernel kernel;
  int evaluations = 0;
};

// One bounded L-BFGS run in log space. The best point evaluated is kept
// even when the optimiser stops early (round-off limits and the like are
// expected near flat regions and are not reported).
RunResult run_search(const SearchData& data, const KrigingKernel& start, const KrigingSearchOptions& options) {
  Workspace workspace(data);
  const auto& b = options.bounds;
  const bool fixed_r = !(b.noise_ratio_upper > b.noise_ratio_lower);
  // r from its logarithm, exactly at a bound when the optimiser stopped there.
  auto noise_ratio = [&b](double log_r) {
    if (log_r <= std::log(b.noise_ratio_lower)) return b.noise_ratio_lower;
    if (log_r >= std::log(b.noise_ratio_upper)) return b.noise_ratio_upper;
    return std::exp(log_r);
  };
  RunState state{&workspace, data.variance, std::log(b.noise_ratio_lower), fixed_r ? 2u : 3u};
  std::vector<double> lower{std::log(b.constant_lower), std::log(b.length_lower)};
  std::vector<double> upper{std::log(b.constant_upper), std::log(b.length_upper)};
  std::vector<double> x{std::clamp(std::log(start.constant), lower[0], upper[0]),
                        std::clamp(std::log(start.length_scale), lower[1], upper[1])};
  if (!fixed_r) {
    lower.push_back(std::log(b.noise_ratio_lower));
    upper.push_back(std::log(b.noise_ratio_upper));
    x.push_back(std::clamp(std::log(start.noise_ratio), lower[2], upper[2]));
  }
  try {
    nlopt::opt opt(nlopt::LD_LBFGS, state.dims);
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_max_objective(nlopt_objective, &state);
    opt.set_ftol_rel(options.ftol_rel);
    if (options.xtol_rel > 0.0) opt.set_xtol_rel(options.xtol_rel);
    opt.set_maxeval(options.max_evaluations);
    double value = 0.0;
    opt.optimize(x, value);
  } catch (const std::exception&) {
    // NLopt signals round-off limits and failed line searches by throwing;
    // the best point seen so far stands.
  }
  RunResult result;
  result.evaluations = workspace.evaluations();
  if (state.best_value > -std::numeric_limits<double>::infinity()) {
    result.value = state.best_value;
    result.kernel = {std::exp(state.best_x[0]), std::exp(state.best_x[1]), noise_ratio(state.best_x[2])};
  } else {
    result.kernel = {std::exp(x[0]), std::exp(x[1]), fixed_r ? b.noise_ratio_lower : noise_ratio(x[2])};
  }
  return result;
}

bool all_equal(const Eigen::VectorXd& y) { return y.size() == 0 || (y.array() == y(0)).all(); }

}  // namespace

double kriging_noise(const Eigen::VectorXd& y) { return kriging_alpha(y, KrigingBounds{}.noise_ratio_lower); }

double kriging_log_marginal_likelihood(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                       const KrigingKernel& kernel, double alpha,
                                       std::array<double, 3>* gradient) {
  if (X.rows() != y.size() || X.rows() == 0) {
    throw InvalidArgument(
        fmt::format("Kriging needs as many outcomes as rows (rows {}, outcomes {})", X.rows(), y.size()));
  }
  const SearchData data = make_search_data(X, y);
  Workspace workspace(data);
  std::array<double, 3> g{};
  const double value = workspace.evaluate(std::log(kernel.constant), std::log(kernel.length_scale), alpha,
                                          gradient != nullptr ? g.data() : nullptr);
  if (gradient != nullptr) *gradient = g;
  return value;
}

std::vector<KrigingKernel> kriging_start_points(const KrigingSearchOptions& options) {
  std::vector<KrigingKernel> starts{options.initial};
  Rng rng(options.seed);
  const auto& b = options.bounds;
  const double lc0 = std::log(b.constant_lower), lc1 = std::log(b.constant_upper);
  const double ll0 = std::log(b.length_lower), ll1 = std::log(b.length_upper);
  const double lr0 = std::log(b.noise_ratio_lower), lr1 = std::log(b.noise_ratio_upper);
  for (int r = 0; r < options.n_restarts; ++r) {
    const double log_c = lc0 + uniform01(rng) * (lc1 - lc0);
    const double log_l = ll0 + uniform01(rng) * (ll1 - ll0);
    const double log_r = lr0 + uniform01(rng) * (lr1 - lr0);
    starts.push_back({std::exp(log_c), std::exp(log_l), std::exp(log_r)});
  }
  return starts;
}

std::vector<KrigingSearchResult> search_kriging_kernels(const std::vector<KrigingSearch>& searches,
                                                        const KrigingSearchOptions& options) {
  const auto& b = options.bounds;
  if (!(b.noise_ratio_lower > 0.0) || !(b.noise_ratio_upper >= b.noise_ratio_lower) || !std::isfinite(b.noise_ratio_upper)) {
    throw InvalidArgument(fmt::format("Noise ratio bounds must satisfy 0 < lower <= upper, got {} and {}",
                                      b.noise_ratio_lower, b.noise_ratio_upper));
  }
  const std::size_t n_searches = searches.size();
  for (const auto& s : searches) {
    if (s.X.rows() != s.y.size() || s.X.rows() == 0) {
      throw InvalidArgument(
          fmt::format("Kriging needs as many outcomes as rows (rows {}, outcomes {})", s.X.rows(), s.y.size()));
    }
    if (s.n_restarts < 0) throw InvalidArgument(fmt::format("n_restarts must be at least 0, got {}", s.n_restarts));
  }

  // Start points of every search (each from a fresh seeded stream) and the
  // flat list of runs, so that all runs share one parallel loop.
  std::vector<std::vector<KrigingKernel>> starts(n_searches);
  struct RunRef {
    std::size_t search;
    std::size_t start;
  };
  std::vector<RunRef> runs;
  for (std::size_t s = 0; s < n_searches; ++s) {
    if (all_equal(searches[s].y)) continue;
    KrigingSearchOptions o = options;
    o.n_restarts = searches[s].n_restarts;
    starts[s] = kriging_start_points(o);
    for (std::size_t r = 0; r < starts[s].size(); ++r) runs.push_back({s, r});
  }

  std::vector<std::unique_ptr<SearchData>> data(n_searches);
  tbb::parallel_for(std::size_t{0}, n_searches, [&](std::size_t s) {
    if (!starts[s].empty()) data[s] = std::make_unique<SearchData>(make_search_data(searches[s].X, searches[s].y));
  });

  std::vector<RunResult> run_results(runs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      run_results[i] = run_search(*data[runs[i].search], starts[runs[i].search][runs[i].start], options);
    }
  });

  // Best run per search; ties go to the earlier start, whatever the
  // order in which the runs finished.
  std::vector<KrigingSearchResult> results(n_searches);
  std::vector<bool> seen(n_searches, false);
  for (std::size_t s = 0; s < n_searches; ++s) results[s].kernel = options.initial;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& out = results[runs[i].search];
    const auto& run = run_results[i];
    out.n_evaluations += run.evaluations;
    if (!seen[runs[i].search] || run.value > out.log_marginal_likelihood) {
      out.kernel = run.kernel;
      out.log_marginal_likelihood = run.value;
      seen[runs[i].search] = true;
    }
  }
  for (std::size_t s = 0; s < n_searches; ++s) {
    if (!seen[s]) {
      // Constant outcomes: no search; report the likelihood of the kernel kept.
      results[s].log_marginal_likelihood = kriging_log_marginal_likelihood(
          searches[s].X, searches[s].y, results[s].kernel, kriging_alpha(searches[s].y, results[s].kernel.noise_ratio));
    }
  }
  return results;
}

KrigingFit fit_kriging(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const KrigingSearchOptions& options) {
  std::vector<KrigingSearch> searches{{X, y, options.n_restarts}};
  const auto results = search_kriging_kernels(searches, options);
  const KrigingKernel& kernel = results.front().kernel;
  return fit_kriging_fixed(X, y, kernel, kriging_alpha(y, kernel.noise_ratio));
}

}  // namespace tessaron::pod
