// Error distributions of the PoD model.
//
// The signal at a point is modelled as mean + sigma * e, with e drawn from
// one of six location-scale families: "norm", "gumbel_r" (maxima),
// "gumbel_l" (minima), "logistic", "laplace" and "t" (Student's t with a
// fitted number of degrees of freedom). `infer_best_distribution`
// standardises the residuals by the local standard deviation of the noise
// model (noise.hpp), fits every family by maximum likelihood and keeps the
// one with the lowest AIC. The chosen `DistributionInfo` then drives every
// PoD evaluation; `FastCdf` evaluates its cumulative distribution on large
// batches through a tabulated cubic Hermite interpolant whose error stays
// below 5e-11 (exact formulas take over outside the table).
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::pod {

/// An error distribution: its name and fitted parameters, shape parameter
/// first (the degrees of freedom of "t"), then location, then scale.
struct DistributionInfo {
  std::string name = "norm";
  std::vector<double> params{0.0, 1.0};

  friend bool operator==(const DistributionInfo&, const DistributionInfo&) = default;
};

/// The candidate names, in the order in which they are tried.
inline constexpr std::string_view kDistributionNames[] = {"norm", "gumbel_r", "gumbel_l", "logistic", "laplace", "t"};

/// Number of parameters of a named family (2, or 3 for "t").
/// Throws InvalidArgument for an unknown name.
[[nodiscard]] std::size_t n_distribution_params(std::string_view name);

/// Log density at x. Throws InvalidArgument for an unknown name or a wrong
/// parameter count; non-positive scale or degrees of freedom give NaN.
[[nodiscard]] double log_pdf(const DistributionInfo& dist, double x);

/// Cumulative distribution at x, evaluated exactly (Boost.Math or closed
/// forms). +inf gives 1, -inf gives 0, NaN gives NaN.
[[nodiscard]] double cdf(const DistributionInfo& dist, double x);

/// The value below which a share p of the distribution lies (the inverse of
/// cdf), for drawing errors by inversion. NaN for p outside (0, 1) and for
/// invalid parameters; throws InvalidArgument for an unknown name or a
/// wrong parameter count.
[[nodiscard]] double quantile(const DistributionInfo& dist, double p);

/// Sum of log densities of the values.
[[nodiscard]] double log_likelihood(const DistributionInfo& dist, std::span<const double> values);

/// Maximum-likelihood fit of every parameter of the named family. Throws
/// InvalidArgument when the values contain a non-finite number, are fewer
/// than two, have no spread, or the maximisation fails.
[[nodiscard]] DistributionInfo fit_distribution(std::string_view name, std::span<const double> values);

/// The family with the lowest AIC (2k - 2 LL) fitted to already standardised
/// values; candidates that fail are skipped, ties keep the earlier one, and
/// ("norm", (0, 1)) stands when none succeeds.
[[nodiscard]] DistributionInfo select_distribution_by_aic(std::span<const double> values);

/// How residuals are standardised before the distribution is fitted.
enum class ResidualScaling {
  /// By the local standard deviation at their rows, own residual included
  /// (the analysis' default). A large residual raises its own scale, so the
  /// standardised values come out too narrow and the a90 estimate
  /// optimistic by a third of its standard error or more, however many rows.
  WithOwn,
  /// By the local standard deviation at their rows without their own
  /// residual (local_std_without_own_residual): no such shrinkage.
  WithoutOwn,
};

/// Standardises the residuals by the local standard deviation at their own
/// data rows (bandwidth h) and returns the family with the lowest AIC.
/// Never throws for data reasons: the default ("norm", (0, 1)) stands in.
[[nodiscard]] DistributionInfo infer_best_distribution(const Eigen::VectorXd& residuals, const Eigen::MatrixXd& X,
                                                       double bandwidth,
                                                       ResidualScaling scaling = ResidualScaling::WithOwn);

/// Fast cumulative distribution of one fixed distribution, for the PoD
/// integration's hot loops. Inside the table, cubic Hermite interpolation on
/// a step of 1/128 of the standardised variable (error h^4/384 * max|f'''|
/// plus rounding, below 5e-11 for the six families); outside, the exact function.
class FastCdf {
 public:
  /// Throws InvalidArgument for an unknown name, a wrong parameter count or
  /// a non-positive scale or degrees of freedom.
  explicit FastCdf(const DistributionInfo& dist);

  /// F(x); exactly 0 at -inf, 1 at +inf, NaN at NaN.
  [[nodiscard]] double cdf(double x) const {
    const double u = (x - loc_) * inv_scale_;
    const double t = (u - lo_) * kStepsPerUnit;
    // NaN fails both comparisons and takes the exact path.
    if (t >= 0.0 && t < n_intervals_) {
      const auto i = static_cast<std::size_t>(t);
      const double f = t - static_cast<double>(i);
      const double* c = &coef_[4 * i];
      return c[0] + f * (c[1] + f * (c[2] + f * c[3]));
    }
    // Light tails end the table where less than 1e-18 of mass remains, so
    // 0 or 1 is exact to that level; the heavy-tailed t computes its tail.
    if (light_tails_ && !std::isnan(t)) return t < 0.0 ? 0.0 : 1.0;
    return standard_cdf_exact(u);
  }

  /// out[i] = F(x[i]) with the one-value form's table and tails (equal to
  /// it within a few units of rounding: the compiler may fuse the position
  /// arithmetic differently), in one branch-free pass; the exact tail
  /// function runs only for the values that need it.
  void cdf(std::span<const double> x, std::span<double> out) const;

  /// out[i] = 1 - F(x[i]), the survival function, in the same way.
  void survival(std::span<const double> x, std::span<double> out) const;

  [[nodiscard]] const DistributionInfo& info() const { return info_; }

 private:
  static constexpr double kStepsPerUnit = 128.0;
  [[nodiscard]] double standard_cdf_exact(double u) const;
  template <bool kSurvival>
  void evaluate(const double* x, double* out, std::size_t n) const;

  DistributionInfo info_;
  int family_ = 0;
  bool light_tails_ = true;
  double nu_ = 0.0;
  double loc_ = 0.0;
  double inv_scale_ = 1.0;
  double lo_ = 0.0;
  double n_intervals_ = 0.0;
  std::vector<double> coef_;  // 4 cubic coefficients per interval
};

}  // namespace tessaron::pod
