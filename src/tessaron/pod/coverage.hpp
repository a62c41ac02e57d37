// Coverage of the a90/95 point: how often the bootstrap bound keeps its
// promise, and the percentile level of the lower band that makes it keep it.
//
// The check takes a fitted analysis as the truth: its mean model, its noise
// model (residuals and bandwidth) and its error distribution, on its own
// design rows. It simulates synthetic studies from it (the same rows of
// inputs, new outcomes mean(x) + sigma(x) * e with e drawn from the fitted
// distribution and sigma(x) the fitted noise model at the row, the row's
// own residual left out), runs the analysis on each as the study would (the mean
// model's structure refitted: the same polynomial degree, or the Kriging
// kernel held fixed; the bandwidth chosen again by leave-one-out
// cross-validation; the distribution inferred again; the bootstrap with its
// count) and counts how often the a90/95 point lies at or above the truth's
// a90. A study whose lower bound never reaches the target makes no claim and
// counts as covered. The same studies also give the coverage of the lower
// band widened (or narrowed) about the bootstrap median by other factors;
// the calibrated bound uses the smallest factor whose coverage reaches the
// nominal 95 %. Widening rather than a lower percentile: where the point
// estimate is biased the percentiles of a few hundred curves run out
// before the coverage is reached.
//
// Studies run in parallel on TBB; study r draws from a stream seeded by
// (seed, r) and its bootstrap from streams seeded by that stream, so a
// seed gives the same report on any number of threads.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/mean_model.hpp"

namespace tessaron::pod {

/// Percentile level (percent) of the lower band behind the a90/95 point.
inline constexpr double kBootstrapLowerLevel = 2.5;
/// The coverage an a90/95 point promises.
inline constexpr double kNominalCoverage = 0.95;
/// Widening factors (ascending) among which the calibrated bound chooses.
/// Factor k gives the lower band median - k (median - band at 2.5 %) of
/// the bootstrap curves: 1 is the bootstrap's own band, above 1 wider,
/// beyond what any percentile of the curves could reach. None is narrower:
/// the check can overstate the coverage (its truth is the fitted analysis),
/// so the calibrated point never comes before the bootstrap's.
inline const std::vector<double> kCalibrationFactors{1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0};

/// The lower band widened by `factor`: per grid point, the curves' median
/// minus factor times (median - 2.5th percentile).
[[nodiscard]] Eigen::VectorXd widened_lower_band(const Eigen::MatrixXd& curves, double factor);

/// The percentile level (percent) a band widened by `factor` would have if
/// the curves were normal at each grid point: 100 Phi(-1.96 factor), so 1
/// gives 2.5.
[[nodiscard]] double equivalent_level(double factor);

/// A fitted analysis taken as the truth of the coverage check.
struct CoverageModel {
  Eigen::MatrixXd X;               ///< design rows, one column per model input
  Eigen::MatrixXd X_eval;          ///< ascending grid of the one PoI (one column)
  double threshold = 0.0;          ///< detection threshold
  MeanModel mean_model;            ///< the fitted mean; its structure is refitted
  Eigen::VectorXd residuals;       ///< of the mean model at X
  double bandwidth = 0.0;          ///< of the noise model
  DistributionInfo dist_info;      ///< the error distribution
  integration::NuisanceRanges nuisance_ranges{};  ///< as for compute_multi_dim_pod
  std::vector<std::string> feature_names{};       ///< model input names; empty means absent
  std::vector<std::string> poi_names{};           ///< the PoI name; empty means absent
};

struct CoverageOptions {
  int n_studies = 200;                 ///< synthetic studies R, at least 1
  int n_boot = 200;                    ///< bootstrap iterations per study, at least 1
  double target_pod = 0.9;             ///< the PoD of the a90 point
  std::uint64_t seed = 42;             ///< the same seed gives the same report
  std::optional<int> n_jobs{};         ///< workers as for the bootstrap (absent or 1: serial)
  /// Widening factors of the lower band whose coverage is also counted; empty: none.
  std::vector<double> factors{};
  /// What each bootstrap iteration estimates afresh (default: as the analysis).
  BootstrapScheme scheme{};
  /// How each synthetic study standardises its residuals before inferring
  /// its error distribution (as the analysis being checked does).
  ResidualScaling scaling = ResidualScaling::WithOwn;
  /// Whether each synthetic study brings its residuals to the errors' scale
  /// by its fit's leverage, in its noise model, distribution fit and
  /// bootstrap (as the leave-one-out bound does).
  bool leverage = false;
  /// The noise of the synthetic outcomes at a design row: false (default)
  /// takes the fitted sigma there with the row's own residual left out,
  /// true with it. The fitted kernel estimate at a data row leans on that
  /// row's own residual, a spike the fitted sigma has nowhere else: the
  /// truth's PoD, integrated away from the rows, never sees it, so noise
  /// drawn with it is larger than the truth's and flatters the coverage.
  bool own_residual_in_noise = false;
  ProgressCallback progress{};         ///< (studies done, R); empty: no reports
  const std::atomic<bool>* cancel = nullptr;  ///< when set to true, the check stops and throws Error
};

/// A two-sided binomial confidence interval of a proportion.
struct BinomialInterval {
  double lower = 0.0;
  double upper = 1.0;
};

/// Exact (Clopper-Pearson) interval of k successes in n trials at the given
/// confidence. Throws InvalidArgument unless 0 <= k <= n, n >= 1 and the
/// confidence lies in (0, 1).
[[nodiscard]] BinomialInterval clopper_pearson(int k, int n, double confidence = 0.95);

/// Coverage of the lower band widened by one factor.
struct LevelCoverage {
  double factor = 1.0;  ///< widening factor
  double level = kBootstrapLowerLevel;  ///< its equivalent percentile level (percent)
  int n_covered = 0;    ///< studies whose point of this band is at or above the true a90 (or not reached)
  double coverage = 0.0;
  BinomialInterval interval;
};

struct CoverageReport {
  int n_studies = 0;
  int n_boot = 0;
  double true_a90 = 0.0;      ///< a90 of the fitted PoD curve (the truth)
  int n_covered = 0;          ///< studies whose a90/95 lies at or above true_a90, or is not reached
  int n_not_reached = 0;      ///< studies whose lower bound never reaches the target
  double coverage = 0.0;      ///< n_covered / n_studies
  BinomialInterval interval;  ///< its exact 95 % interval
  double median_margin = 0.0; ///< median of a90/95 - a90 (a point not reached counts as +inf)
  double seconds = 0.0;       ///< wall-clock time of the check
  /// Median of a90 - true_a90 over the studies' own a90 estimates (NaN when
  /// no study's curve reaches the target): how optimistic the estimate is.
  double median_bias = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> a90_95; ///< per study, in study order (NaN: not reached)
  std::vector<double> a90;    ///< per study, the a90 of its own fitted curve (NaN: not reached)
  std::vector<LevelCoverage> levels;  ///< one per requested factor, in the order given
};

/// Simulates R studies from `model` and reports how often their a90/95
/// point covers the truth's a90. Throws InvalidArgument for a grid that is
/// not one column, a model without a fit, counts below 1, or a fitted PoD
/// curve that never reaches target_pod (there is no a90 to cover); Error
/// ("Coverage check cancelled") when the cancel flag is raised; errors of a
/// study's analysis propagate.
[[nodiscard]] CoverageReport check_coverage(const CoverageModel& model, const CoverageOptions& options = {});

/// The band the calibrated bound uses.
struct CalibratedLevel {
  double factor = 1.0;                  ///< widening factor
  double level = kBootstrapLowerLevel;  ///< its equivalent percentile level (percent)
  double coverage = 0.0;                ///< the check's coverage with it
  bool reached = false;                 ///< false: no factor reached the nominal coverage (the widest is used)
};

/// The smallest factor of `report.levels` whose coverage reaches `nominal`;
/// when none does, the largest with reached = false. Throws
/// InvalidArgument when the report holds no factors.
[[nodiscard]] CalibratedLevel choose_calibrated_level(const CoverageReport& report, double nominal = kNominalCoverage);

}  // namespace tessaron::pod
