#include "tessaron/pod/kriging.hpp"

#include <Eigen/Cholesky>
#include <fmt/format.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Jacobi>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tessaron/base/errors.hpp"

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

// The spectrum of the correlation matrix R at one length scale: its
// eigenvalues (clamped at 0: rounding can leave the smallest a little below)
// and the squared projections of the centred outcomes on its eigenvectors.
struct Spectrum {
  Eigen::VectorXd lambda;
  Eigen::VectorXd z2;
};

// One implicit symmetric QR step with Wilkinson shift on the unreduced block
// [start, end] of a tridiagonal matrix; the rotations are applied to the
// row vector w, which so becomes w^T Q for the accumulated rotations Q.
void tridiagonal_qr_step(double* diag, double* sub, Eigen::Index start, Eigen::Index end, double* w) {
  const double td = (diag[end - 1] - diag[end]) * 0.5;
  const double e = sub[end - 1];
  double mu = diag[end];
  if (td == 0.0) {
    mu -= std::abs(e);
  } else if (e != 0.0) {
    const double e2 = e * e;
    const double h = std::hypot(td, e);
    mu -= e2 == 0.0 ? e / ((td + (td > 0.0 ? h : -h)) / e) : e2 / (td + (td > 0.0 ? h : -h));
  }
  double x = diag[start] - mu;
  double z = sub[start];
  for (Eigen::Index k = start; k < end && z != 0.0; ++k) {
    Eigen::JacobiRotation<double> rot;
    rot.makeGivens(x, z);
    const double c = rot.c(), s = rot.s();
    const double sdk = s * diag[k] + c * sub[k];
    const double dkp1 = s * sub[k] + c * diag[k + 1];
    diag[k] = c * (c * diag[k] - s * sub[k]) - s * (c * sub[k] - s * diag[k + 1]);
    diag[k + 1] = s * sdk + c * dkp1;
    sub[k] = c * sdk - s * dkp1;
    if (k > start) sub[k - 1] = c * sub[k - 1] - s * z;
    x = sub[k];
    if (k < end - 1) {
      z = -s * sub[k + 1];
      sub[k + 1] = c * sub[k + 1];
    }
    const double wk = w[k], wk1 = w[k + 1];
    w[k] = c * wk - s * wk1;
    w[k + 1] = s * wk + c * wk1;
  }
}

// Eigenvalues of a symmetric tridiagonal matrix (left in diag) and the
// coordinates of w in its eigenvector basis (left in w). The deflation test
// is that of Eigen's SelfAdjointEigenSolver. False when it does not converge.
bool tridiagonal_eigen(Eigen::VectorXd& diag, Eigen::VectorXd& sub, Eigen::VectorXd& w) {
  const Eigen::Index n = diag.size();
  Eigen::Index end = n - 1;
  Eigen::Index start = 0;
  Eigen::Index iter = 0;
  const double tiny = std::numeric_limits<double>::min();
  const double precision_inv = 1.0 / std::numeric_limits<double>::epsilon();
  while (end > 0) {
    for (Eigen::Index i = start; i < end; ++i) {
      if (std::abs(sub[i]) < tiny) {
        sub[i] = 0.0;
      } else {
        const double scaled = precision_inv * sub[i];
        if (scaled * scaled <= std::abs(diag[i]) + std::abs(diag[i + 1])) sub[i] = 0.0;
      }
    }
    while (end > 0 && sub[end - 1] == 0.0) --end;
    if (end <= 0) break;
    if (++iter > 30 * n) return false;
    start = end - 1;
    while (start > 0 && sub[start - 1] != 0.0) --start;
    tridiagonal_qr_step(diag.data(), sub.data(), start, end, w.data());
  }
  return true;
}

// The best (c, r) for one spectrum, and its likelihood.
struct InnerOptimum {
  double value = -std::numeric_limits<double>::infinity();
  double constant = 1.0;
  double noise_ratio = 1.0;
};

// Likelihood over (c, r) for a fixed length scale, in O(n) per point. With
// alpha = g c the covariance is c (R + g I); for a given g the likelihood
// -1/2 S(g)/c - n/2 log c - 1/2 sum log(lambda_i + g) is unimodal in c with
// its maximum at S(g)/n, so the best c is that value clamped to the c
// allowed by the box and by alpha in [r_lo v, r_hi v]. What is left is a
// search over log g.
class InnerProblem {
 public:
  InnerProblem(const Spectrum& spectrum, const KrigingBounds& bounds, double variance)
      : sp_(spectrum), b_(bounds), alpha_lo_(bounds.noise_ratio_lower * variance),
        alpha_hi_(bounds.noise_ratio_upper * variance), n_(static_cast<double>(spectrum.lambda.size())) {}

  [[nodiscard]] double log_g_lower() const { return std::log(alpha_lo_ / b_.constant_upper); }
  [[nodiscard]] double log_g_upper() const { return std::log(alpha_hi_ / b_.constant_lower); }

  // The likelihood at the best c for g = exp(log_g); `out` receives the point.
  double value(double log_g, InnerOptimum* out = nullptr) const {
    const double g = std::exp(log_g);
    double quad = 0.0;
    double log_det = 0.0;
    for (Eigen::Index i = 0; i < sp_.lambda.size(); ++i) {
      const double d = sp_.lambda(i) + g;
      quad += sp_.z2(i) / d;
      log_det += std::log(d);
    }
    // The allowed c for this g; at a clamp set by alpha, r sits exactly on its bound.
    const double c_from_alpha_lo = alpha_lo_ / g, c_from_alpha_hi = alpha_hi_ / g;
    const double c_lo = std::max(b_.constant_lower, c_from_alpha_lo);
    const double c_hi = std::min(b_.constant_upper, c_from_alpha_hi);
    double c = std::clamp(quad / n_, c_lo, std::max(c_lo, c_hi));
    double r = 0.0;
    if (c == c_from_alpha_lo) {
      r = b_.noise_ratio_lower;
    } else if (c == c_from_alpha_hi) {
      r = b_.noise_ratio_upper;
    } else {
      r = std::clamp(g * c / (alpha_lo_ / b_.noise_ratio_lower), b_.noise_ratio_lower, b_.noise_ratio_upper);
    }
    const double v = -0.5 * quad / c - 0.5 * (n_ * std::log(c) + log_det) - 0.5 * n_ * std::log(2.0 * M_PI);
    if (out != nullptr) *out = {std::isfinite(v) ? v : -std::numeric_limits<double>::infinity(), c, r};
    return std::isfinite(v) ? v : -std::numeric_limits<double>::infinity();
  }

 private:
  const Spectrum& sp_;
  const KrigingBounds& b_;
  double alpha_lo_, alpha_hi_, n_;
};

// Maximises f on [a, c] given an interior b whose value fb is at least
// those at a and c (fa, fc), by Brent's method (golden sections and
// parabolic steps); stops when the bracket is narrower than 2 tol or after
// max_iter evaluations. The three known points seed the first parabola, so
// a bracket that is already tight costs no golden-section steps. Returns
// the best x seen and its value.
template <class F>
std::pair<double, double> brent_maximise(F&& f, double a, double b, double c, double fa, double fb, double fc,
                                         double tol, int max_iter) {
  constexpr double kGolden = 0.3819660112501051;
  double lo = std::min(a, c), hi = std::max(a, c);
  double x = b, w = fa >= fc ? a : c, v = fa >= fc ? c : a;
  double fx = fb, fw = std::max(fa, fc), fv = std::min(fa, fc);
  double d = hi - lo, e = hi - lo;
  for (int it = 0; it < max_iter; ++it) {
    const double xm = 0.5 * (lo + hi);
    const double tol1 = tol + 1e-12 * std::abs(x);
    const double tol2 = 2.0 * tol1;
    if (std::abs(x - xm) <= tol2 - 0.5 * (hi - lo)) break;
    bool golden = true;
    if (std::abs(e) > tol1) {
      // Parabola through x, w, v (maximising f = minimising -f).
      const double r = (x - w) * (fv - fx);
      double q = (x - v) * (fw - fx);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::abs(q);
      const double e_prev = e;
      if (std::abs(p) < std::abs(0.5 * q * e_prev) && p > q * (lo - x) && p < q * (hi - x)) {
        e = d;
        d = p / q;
        const double u = x + d;
        if (u - lo < tol2 || hi - u < tol2) d = xm >= x ? tol1 : -tol1;
        golden = false;
      }
    }
    if (golden) {
      e = (x >= xm ? lo : hi) - x;
      d = kGolden * e;
    }
    const double u = std::abs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
    const double fu = f(u);
    if (fu >= fx) {
      if (u >= x) lo = x; else hi = x;
      v = w; fv = fw;
      w = x; fw = fx;
      x = u; fx = fu;
    } else {
      if (u < x) lo = u; else hi = u;
      if (fu >= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu >= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  return {x, fx};
}

// The best (c, r) for one spectrum: a scan of log g, then Brent's method
// around every local maximum of the scan. O(n) per point; a few hundred
// points cost far less than the factorisation behind the spectrum.
InnerOptimum optimise_inner(const Spectrum& spectrum, const KrigingBounds& bounds, double variance) {
  const InnerProblem problem(spectrum, bounds, variance);
  const double lo = problem.log_g_lower(), hi = problem.log_g_upper();
  InnerOptimum best;
  if (!(hi > lo)) {
    (void)problem.value(lo, &best);
    return best;
  }
  constexpr double kPerDecade = 6.0;
  const int steps = std::max(8, static_cast<int>(std::ceil((hi - lo) / std::log(10.0) * kPerDecade)));
  std::vector<double> xs(static_cast<std::size_t>(steps) + 1), fs(xs.size());
  for (std::size_t k = 0; k < xs.size(); ++k) {
    xs[k] = k + 1 == xs.size() ? hi : lo + (hi - lo) * static_cast<double>(k) / steps;
    fs[k] = problem.value(xs[k]);
  }
  double best_x = xs[0], best_f = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < xs.size(); ++k) {
    if (fs[k] > best_f) { best_f = fs[k]; best_x = xs[k]; }
  }
  for (std::size_t k = 1; k + 1 < xs.size(); ++k) {
    if (fs[k] >= fs[k - 1] && fs[k] >= fs[k + 1] && fs[k] > -std::numeric_limits<double>::infinity()) {
      const auto [x, f] = brent_maximise([&](double t) { return problem.value(t); }, xs[k - 1], xs[k], xs[k + 1],
                                         fs[k - 1], fs[k], fs[k + 1], 1e-9, 100);
      if (f > best_f) { best_f = f; best_x = x; }
    }
  }
  (void)problem.value(best_x, &best);
  return best;
}

// A point of the outer search: a length scale with its best c and r.
struct ProfilePoint {
  double log_l = 0.0;
  double value = -std::numeric_limits<double>::infinity();
  double constant = 1.0;
  double noise_ratio = 1.0;
};

// The likelihood maximised over (c, r), as a function of log l: one
// tridiagonalisation of R per call. Owns its buffers.
class LengthProfile {
 public:
  LengthProfile(const SearchData& data, const KrigingBounds& bounds)
      : data_(data), b_(bounds), n_(data.yc.size()), r_(n_, n_), hcoeffs_(std::max<Eigen::Index>(n_ - 1, 0)) {}

  ProfilePoint operator()(double log_l) {
    ++evaluations_;
    const double l = std::exp(log_l);
    const double scale = -0.5 / (l * l);
    Spectrum sp;
    // Below this length scale every off-diagonal correlation is under
    // eps / n: R is the identity to working precision.
    if (n_ == 1 || std::exp(data_.closest_pair_d2 * scale) <= std::numeric_limits<double>::epsilon() / static_cast<double>(n_)) {
      sp.lambda = Eigen::VectorXd::Ones(n_);
      sp.z2 = data_.yc.array().square();
    } else {
      for (Eigen::Index j = 0; j < n_; ++j) {
        const Eigen::Index m = n_ - j;
        r_.col(j).tail(m) = (data_.d2.col(j).tail(m).array() * scale).exp();
      }
      // Tridiagonalised in place (no copy of R): R = Q T Q^T with Q held as
      // Householder reflectors below the subdiagonal; w = Q^T y.
      Eigen::internal::tridiagonalization_inplace(r_, hcoeffs_);
      Eigen::VectorXd diag = r_.diagonal();
      Eigen::VectorXd sub = r_.diagonal(-1);
      Eigen::VectorXd w =
          Eigen::HouseholderSequence<Eigen::MatrixXd, Eigen::VectorXd>(r_, hcoeffs_).setLength(n_ - 1).setShift(1).adjoint() *
          data_.yc;
      if (!tridiagonal_eigen(diag, sub, w)) return {log_l};
      sp.lambda = diag.cwiseMax(0.0);
      sp.z2 = w.array().square();
    }
    const InnerOptimum inner = optimise_inner(sp, b_, data_.variance);
    return {log_l, inner.value, inner.constant, inner.noise_ratio};
  }

  [[nodiscard]] int evaluations() const { return evaluations_; }

 private:
  const SearchData& data_;
  const KrigingBounds& b_;
  Eigen::Index n_;
  Eigen::MatrixXd r_;         // correlation matrix (lower triangle), then its tridiagonal form
  Eigen::VectorXd hcoeffs_;   // coefficients of the Householder reflectors
  int evaluations_ = 0;
};

// Range of log l in which the kernel matters: below, R is the identity to
// working precision (every smaller l gives the same likelihood); above, far
// past the largest distance, R is all ones to far below any noise term.
std::pair<double, double> length_range(const SearchData& data, const KrigingBounds& b) {
  const double n = static_cast<double>(std::max<Eigen::Index>(data.yc.size(), 2));
  double lo = std::log(b.length_lower), hi = std::log(b.length_upper);
  if (std::isfinite(data.closest_pair_d2) && data.closest_pair_d2 > 0.0) {
    const double identity_below = 0.5 * std::log(data.closest_pair_d2 / (2.0 * std::log(n / std::numeric_limits<double>::epsilon())));
    lo = std::max(lo, identity_below);
  }
  const double d2max = data.d2.size() > 0 ? data.d2.maxCoeff() : 0.0;
  if (d2max > 0.0) hi = std::min(hi, 0.5 * std::log(d2max) + std::log(1e4));
  if (!(hi > lo)) hi = lo;
  return {lo, hi};
}

// Brent's method around a bracket (a, b, c) of the profile with b the best
// of the three; the best point seen is returned.
ProfilePoint refine(LengthProfile& profile, const ProfilePoint& a, const ProfilePoint& b, const ProfilePoint& c,
                    const KrigingSearchOptions& options) {
  ProfilePoint best = b;
  auto f = [&](double x) {
    const ProfilePoint p = profile(x);
    if (p.value > best.value) best = p;
    return p.value;
  };
  (void)brent_maximise(f, a.log_l, b.log_l, c.log_l, a.value, b.value, c.value, options.log_length_tolerance, 40);
  return best;
}

// Search without a starting length: scan log l over the range that matters
// (the scan points are independent and run in parallel), then refine every
// local maximum of the scan that is not clearly beaten by the best one.
std::vector<ProfilePoint> scan_search(const SearchData& data, const KrigingSearchOptions& options, int& evaluations) {
  const auto [lo, hi] = length_range(data, options.bounds);
  const double step = std::log(10.0) / std::max(1, options.scan_per_decade);
  const int steps = std::max(2, static_cast<int>(std::ceil((hi - lo) / step)));
  std::vector<ProfilePoint> grid(static_cast<std::size_t>(steps) + 1);
  std::vector<int> counts(grid.size(), 0);
  tbb::parallel_for(std::size_t{0}, grid.size(), [&](std::size_t k) {
    LengthProfile profile(data, options.bounds);
    const double x = k + 1 == grid.size() ? hi : lo + (hi - lo) * static_cast<double>(k) / steps;
    grid[k] = profile(x);
    counts[k] = profile.evaluations();
  });
  for (int c : counts) evaluations += c;
  std::size_t best = 0;
  for (std::size_t k = 1; k < grid.size(); ++k) {
    if (grid[k].value > grid[best].value) best = k;
  }
  // Interior local maxima within a margin of the best: a second mode could
  // overtake the first between the scan points. Each is refined in turn.
  constexpr double kMargin = 3.0;
  std::vector<std::size_t> modes;
  for (std::size_t k = 1; k + 1 < grid.size(); ++k) {
    if (grid[k].value >= grid[k - 1].value && grid[k].value >= grid[k + 1].value &&
        grid[k].value >= grid[best].value - kMargin) {
      modes.push_back(k);
    }
  }
  std::vector<ProfilePoint> refined(modes.size());
  std::vector<int> refine_counts(modes.size(), 0);
  tbb::parallel_for(std::size_t{0}, modes.size(), [&](std::size_t i) {
    LengthProfile profile(data, options.bounds);
    const std::size_t k = modes[i];
    refined[i] = refine(profile, grid[k - 1], grid[k], grid[k + 1], options);
    refine_counts[i] = profile.evaluations();
  });
  for (int c : refine_counts) evaluations += c;
  // The refined modes, best first (ties keep the shorter length scale); a
  // scan whose best point lies on an end of the range adds that point.
  if (modes.empty() || grid[best].value > refined[0].value) {
    bool covered = false;
    for (const auto& p : refined) covered = covered || p.value >= grid[best].value;
    if (!covered) refined.push_back(grid[best]);
  }
  std::stable_sort(refined.begin(), refined.end(),
                   [](const ProfilePoint& a, const ProfilePoint& b) { return a.value > b.value; });
  return refined;
}

// Search from a starting length: a bracket around it, widened step by step
// towards the rising side until the profile falls again, then Brent's method.
ProfilePoint warm_search(const SearchData& data, const ProfilePoint& start, const KrigingSearchOptions& options,
                         int& evaluations) {
  const auto [lo, hi] = length_range(data, options.bounds);
  LengthProfile profile(data, options.bounds);
  const double h = std::log(10.0) * options.warm_half_width;
  const double x0 = start.log_l;
  ProfilePoint mid = start;
  ProfilePoint left = profile(std::max(lo, x0 - h));
  ProfilePoint right = profile(std::min(hi, x0 + h));
  ProfilePoint out = mid;
  // Walk uphill with doubling steps until the profile falls again.
  double step = h;
  for (int guard = 0; guard < 64; ++guard) {
    if (left.value > mid.value && left.log_l > lo) {
      step *= 2.0;
      right = mid;
      mid = left;
      left = profile(std::max(lo, mid.log_l - step));
    } else if (right.value > mid.value && right.log_l < hi) {
      step *= 2.0;
      left = mid;
      mid = right;
      right = profile(std::min(hi, mid.log_l + step));
    } else {
      break;
    }
  }
  for (const ProfilePoint* p : {&left, &right}) {
    if (p->value > mid.value) mid = *p;  // the best at an end of the range
  }
  if (mid.log_l > left.log_l && mid.log_l < right.log_l) out = refine(profile, left, mid, right, options);
  else out = mid;
  evaluations += profile.evaluations();
  return out;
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
    for (double l : s.warm_lengths) {
      if (!(l > 0.0 && std::isfinite(l))) {
        throw InvalidArgument(fmt::format("A starting length scale must be a positive number, got {}", l));
      }
    }
  }

  std::vector<KrigingSearchResult> results(n_searches);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_searches, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t s = range.begin(); s != range.end(); ++s) {
      const auto& search = searches[s];
      auto& out = results[s];
      out.kernel = options.initial;
      if (!all_equal(search.y)) {
        const SearchData data = make_search_data(search.X, search.y);
        int evaluations = 0;
        std::vector<ProfilePoint> modes;
        if (search.warm_lengths.empty()) {
          modes = scan_search(data, options, evaluations);
        } else {
          // Every starting length is evaluated; only those that start within
          // a margin of the best start are searched from (a mode of related
          // data that starts far below the best does not overtake it here).
          constexpr double kStartMargin = 1.0;
          const auto [lo, hi] = length_range(data, options.bounds);
          LengthProfile profile(data, options.bounds);
          std::vector<ProfilePoint> starts;
          double best_start = -std::numeric_limits<double>::infinity();
          for (double l : search.warm_lengths) {
            starts.push_back(profile(std::clamp(std::log(l), lo, hi)));
            best_start = std::max(best_start, starts.back().value);
          }
          evaluations += profile.evaluations();
          for (const auto& start : starts) {
            if (start.value >= best_start - kStartMargin) modes.push_back(warm_search(data, start, options, evaluations));
          }
          std::stable_sort(modes.begin(), modes.end(),
                           [](const ProfilePoint& a, const ProfilePoint& b) { return a.value > b.value; });
        }
        const ProfilePoint& best = modes.front();
        for (const auto& m : modes) out.mode_lengths.push_back(std::exp(m.log_l));
        out.kernel = {best.constant, std::exp(best.log_l), best.noise_ratio};
        out.n_evaluations = evaluations;
      }
      // The likelihood of the kernel chosen, by the same factorisation the
      // final model uses.
      out.log_marginal_likelihood = kriging_log_marginal_likelihood(search.X, search.y, out.kernel,
                                                                    kriging_alpha(search.y, out.kernel.noise_ratio));
      ++out.n_evaluations;
    }
  });
  return results;
}

KrigingFit fit_kriging(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const KrigingSearchOptions& options) {
  std::vector<KrigingSearch> searches{{X, y}};
  const auto results = search_kriging_kernels(searches, options);
  const KrigingKernel& kernel = results.front().kernel;
  return fit_kriging_fixed(X, y, kernel, kriging_alpha(y, kernel.noise_ratio));
}

}  // namespace tessaron::pod
