// The records of a study's PoD analysis and the keys of its result caches.
//
// `PodResults` is what SimulationStudy::pod returns and keeps; the noise,
// curve and spectrum records are the entries of cache layers 2, 3 and 4.
// Cache keys identify a configuration: the model, the PoIs and nuisances in
// the order given, the slice set (an unordered set of name/value pairs, so
// the order in which slice values were given does not matter) and, for a
// curve, the threshold compared by exact numeric equality.
#pragma once

#include <Eigen/Core>

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessaron/base/ordered_map.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/leverage.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/pod/model_key.hpp"

namespace tessaron {

/// The curves of an analysis, one value per row of the evaluation grid.
struct PodCurves {
  Eigen::VectorXd mean_response;           ///< mean outcome (averaged over nuisance draws)
  Eigen::VectorXd pod;                     ///< PoD at the threshold
  std::optional<Eigen::VectorXd> ci_lower; ///< 2.5th bootstrap percentile; absent without bootstrap
  std::optional<Eigen::VectorXd> ci_upper; ///< 97.5th bootstrap percentile; absent without bootstrap
};

/// The result of one PoD analysis.
struct PodResults {
  std::vector<std::string> poi_cols;
  std::vector<std::string> nuisance_cols;
  OrderedMap<std::string, double> slice_values;  ///< every sliced input, in input order
  double threshold = 0.0;
  int n_boot = 0;
  /// The bound asked for: "bootstrap", "calibrated" or "leave-one-out".
  std::string bound = "bootstrap";
  /// One PoI: the grid value where the lower 95 % bound first reaches 0.9
  /// after a bootstrap; without one, the a90 of the PoD curve (the same
  /// value as `a90`). NaN with two PoIs or when never reached.
  double a90_95 = std::numeric_limits<double>::quiet_NaN();
  /// One PoI: where the PoD curve itself first reaches 0.5 and 0.9 (the
  /// running-maximum rule of calculate_reliability_point); NaN with two
  /// PoIs or when never reached.
  double a50 = std::numeric_limits<double>::quiet_NaN();
  double a90 = std::numeric_limits<double>::quiet_NaN();
  /// With the calibrated bound: the grid value where the lower band
  /// widened by `calibrated_factor` first reaches 0.9; NaN otherwise or
  /// when not reached.
  double a90_95_calibrated = std::numeric_limits<double>::quiet_NaN();
  /// The band's equivalent percentile level (percent; 2.5 for the
  /// bootstrap's own band); NaN without calibration.
  double calibrated_level = std::numeric_limits<double>::quiet_NaN();
  /// The band's widening factor about the bootstrap median; NaN without calibration.
  double calibrated_factor = std::numeric_limits<double>::quiet_NaN();
  /// The coverage check behind the calibration; absent without it.
  std::optional<pod::CoverageReport> calibration;
  Eigen::MatrixXd X;        ///< clean inputs, one column per input in input order
  Eigen::VectorXd y;        ///< clean outcome
  Eigen::MatrixXd X_eval;   ///< 100 x 1 or 900 x 2 evaluation grid
  std::vector<Eigen::VectorXd> poi_grids;
  pod::MeanModel mean_model;
  std::string equation;
  double bandwidth = 0.0;
  /// The noise model's residuals: y - mean at each row; under the
  /// "leave-one-out" bound each divided by the square root of its share of
  /// the error variance (Leverage::factors), so that they have the errors' scale.
  Eigen::VectorXd residuals;
  pod::DistributionInfo dist_info;
  std::optional<OrderedMap<std::string, double>> sobol_indices;
  PodCurves curves;
  /// How the analysis was asked for, kept so that a saved study can say
  /// how its results were made: the bootstrap's seed (absent: unseeded),
  /// the model choice and the calibration's settings.
  std::optional<std::uint64_t> seed{};
  std::string model_override = "auto";
  std::optional<int> force_degree{};
  int calibration_studies = 0;
  std::uint64_t calibration_seed = 0;
};

/// Cache layer 2: the noise model, error distribution and sensitivity of one model.
struct NoiseRecord {
  Eigen::VectorXd residuals;
  double bandwidth = 0.0;
  pod::DistributionInfo dist_info;
  /// The "leave-one-out" bound's noise model, filled when first asked for:
  /// the mean model's leverage, the residuals brought to the errors' scale
  /// by it, and the distribution inferred from those scaled without their
  /// own weight.
  std::optional<pod::Leverage> leverage;
  std::optional<Eigen::VectorXd> residuals_without_own;
  std::optional<pod::DistributionInfo> dist_info_without_own;
  std::optional<OrderedMap<std::string, double>> sobol_indices;
};

/// Cache layer 3: one integrated curve.
struct CurveRecord {
  Eigen::MatrixXd X_eval;
  std::vector<Eigen::VectorXd> poi_grids;
  OrderedMap<std::string, std::pair<double, double>> nuisance_ranges;
  Eigen::VectorXd pod_curve;
  Eigen::VectorXd mean_curve;
  double a90_95 = std::numeric_limits<double>::quiet_NaN();
};

/// Cache layer 4: the PoD of every grid point at a range of thresholds.
struct SpectrumRecord {
  Eigen::VectorXd thresholds;  ///< ascending
  Eigen::MatrixXd pod_matrix;  ///< grid rows x thresholds
  Eigen::VectorXd mean_curve;
};

/// Unordered set of (input name, slice value) pairs.
using SliceSet = std::set<std::pair<std::string, double>>;

/// Key of cache layer 4 (and, with a threshold, of layer 3).
struct SpectrumKey {
  pod::ModelKey model;
  std::vector<std::string> poi_cols;
  std::vector<std::string> nuisance_cols;
  SliceSet slices;
  /// True for the "leave-one-out" bound's distribution (another curve).
  bool without_own_scaling = false;

  friend auto operator<=>(const SpectrumKey&, const SpectrumKey&) = default;
  friend bool operator==(const SpectrumKey&, const SpectrumKey&) = default;
};

/// Key of cache layer 3. Thresholds are finite, so the ordering is total.
struct CurveKey {
  SpectrumKey spectrum;
  double threshold = 0.0;

  friend auto operator<=>(const CurveKey&, const CurveKey&) = default;
  friend bool operator==(const CurveKey&, const CurveKey&) = default;
};

}  // namespace tessaron
