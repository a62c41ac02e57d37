// The result figures of a PoD analysis: the signal-response model and the
// PoD curve for one parameter of interest (PoI), and their surface
// counterparts for two.
//
// The functions only draw: every number they show is computed by the
// analysis (mean curve, noise band, bootstrap bounds). Each draws on a
// given panel or, without one, on a new figure, and returns the panel as a
// shared pointer that also keeps its figure alive; `ax->figure()` reaches
// the figure to save it (save_png, save_svg, to_png). Grids for two PoIs are
// two ascending vectors of lengths p and q, and surface values arrive flat,
// first PoI varying slowest: the value at grid point (i, j) is element
// i * q + j, drawn with the first grid along x and the second along y.
// Mismatched lengths raise the figure engine's std::invalid_argument; only
// the 0.9 iso-line of the PoD surface is allowed to fail quietly.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "figure/figure.hpp"

namespace tessaron::plotting {

struct SignalModelOptions {
  /// Local standard deviation of the outcome on X_eval; draws the ±2 sd band when given.
  std::optional<Eigen::VectorXd> local_std{};
  std::string poi_name = "Parameter of Interest";
  /// Panel to draw on; a new figure of the default size when null.
  figure::Axes* ax = nullptr;
};

/// Raw points, mean response, threshold line and (with local_std) the
/// prediction band of one PoI.
[[nodiscard]] std::shared_ptr<figure::Axes> plot_signal_model(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                                              const Eigen::VectorXd& X_eval,
                                                              const Eigen::VectorXd& mean_curve, double threshold,
                                                              const SignalModelOptions& options = {});

struct PodCurveOptions {
  std::optional<Eigen::VectorXd> ci_lower{};  ///< lower 95 % bound on X_eval
  std::optional<Eigen::VectorXd> ci_upper{};  ///< upper 95 % bound on X_eval
  double target_pod = 0.9;
  std::string poi_name = "Parameter of Interest";
  figure::Axes* ax = nullptr;
  /// The calibrated a90/95 point and its band's widening factor: a second,
  /// labelled marker when given and finite.
  std::optional<double> a90_95_calibrated{};
  double calibrated_factor = 1.0;
};

/// The PoD curve, its bootstrap band (both bounds given), the a90/95
/// marker (when the lower bound reaches the target) and the calibrated
/// a90/95 marker (when given).
[[nodiscard]] std::shared_ptr<figure::Axes> plot_pod_curve(const Eigen::VectorXd& X_eval,
                                                           const Eigen::VectorXd& pod_curve,
                                                           const PodCurveOptions& options = {});

struct PodSurfaceOptions {
  std::optional<Eigen::VectorXd> ci_lower{};  ///< flat lower bound over the grid
  figure::Axes* ax = nullptr;                 ///< a new 8 × 6 figure when null
};

/// Filled PoD contours over two PoIs with a colour bar and the 0.9 iso-line
/// (of the lower bound when given, else of the PoD itself).
[[nodiscard]] std::shared_ptr<figure::Axes> plot_pod_surface(const std::vector<Eigen::VectorXd>& poi_grids,
                                                             const Eigen::VectorXd& pod_curve,
                                                             const std::vector<std::string>& poi_names,
                                                             const PodSurfaceOptions& options = {});

struct SignalSurfaceOptions {
  std::string outcome_name = "Signal Response";
  figure::Axes3D* ax = nullptr;  ///< a new 8 × 6 figure with one 3-D panel when null
};

/// The mean response over two PoIs as a 3-D surface with the threshold
/// plane. X_raw and y_raw are accepted for symmetry with the one-PoI figure
/// and are not drawn.
[[nodiscard]] std::shared_ptr<figure::Axes3D> plot_signal_surface(const std::vector<Eigen::VectorXd>& poi_grids,
                                                                  const Eigen::VectorXd& mean_curve,
                                                                  const Eigen::MatrixXd& X_raw,
                                                                  const Eigen::VectorXd& y_raw, double threshold,
                                                                  const std::vector<std::string>& poi_names,
                                                                  const SignalSurfaceOptions& options = {});

}  // namespace tessaron::plotting
