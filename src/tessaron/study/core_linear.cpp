// SimulationStudy::linear_pod and visualise_linear: the classical linear
// â-versus-a analysis of the study's clean data and its two figures. The
// analysis keeps its own record and figure registry and never touches the
// results or caches of the generalised analysis.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>

#include "figure/figure.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/study/core.hpp"
#include "tessaron/study/plotting.hpp"
#include "tessaron/study/viewer.hpp"

namespace tessaron {
namespace {

// Grid size of the linear analysis: the PoD curve, the bootstrap bounds and the reliability points
// are all read on these points.
constexpr int kLinearGridPoints = 100;

// Copies a numeric column into an Eigen vector; the Map only wraps the local std::vector while the
// returned VectorXd is built from it, so no reference outlives it.
Eigen::VectorXd column_vector(const DataTable& t, const std::string& name) {
  const auto v = t.numbers(name);
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Evenly spaced from lo to hi, both included exactly.
Eigen::VectorXd grid_between(double lo, double hi, int n) {
  Eigen::VectorXd g(n);
  const double step = (hi - lo) / (n - 1);
  for (int i = 0; i < n; ++i) g(i) = lo + step * i;
  // Rounding in lo + step * (n - 1) can miss hi, so the last point is set to hi. Example: lo 2, hi
  // 5, n 100 give step 3/99 and points 2, 2.0303, ..., 5.
  g(n - 1) = hi;
  return g;
}

}  // namespace

ahat::LinearPodResults SimulationStudy::linear_pod(const std::string& poi_col, double threshold,
                                                   const LinearPodOptions& options) {
  // Validates lazily like diagnose, but a failed validation throws here instead of returning an
  // empty record.
  if (clean_data.empty()) {
    _validate();
    if (clean_data.empty()) throw InvalidArgument("Cannot run linear PoD analysis: No valid data available.");
  }
  if (!clean_data.has_column(poi_col)) {
    throw InvalidArgument(fmt::format("Variable '{}' not found in data columns.", poi_col));
  }
  // Misused bootstrap settings are refused before anything is printed.
  if (options.n_boot < 1) throw InvalidArgument(fmt::format("n_boot must be at least 1, got {}", options.n_boot));
  (void)pod::bootstrap_worker_count(options.n_jobs);

  console::print(fmt::format("--- Starting Linear a-hat vs a Analysis (PoI: {}) ---", poi_col));
  ahat::LinearPodResults r;
  r.poi_col = poi_col;
  r.threshold = threshold;
  r.xlog = options.xlog;
  r.ylog = options.ylog;
  r.X = column_vector(clean_data, poi_col);
  // r.X and r.y hold the untransformed columns; the xlog and ylog choice reaches the fit, curve
  // and bootstrap as flags.
  r.y = column_vector(clean_data, outcome);
  const ahat::LinearTransforms transforms{.xlog = options.xlog, .ylog = options.ylog};
  const ahat::LinearFit fit = ahat::fit_linear_a_hat_model(r.X, r.y, transforms);
  r.model = fit.model;
  r.tau = fit.tau;
  // The grid spans the observed PoI range in original units, so curves and reliability points stay
  // within the data.
  r.X_eval = grid_between(r.X.minCoeff(), r.X.maxCoeff(), kLinearGridPoints);
  ahat::LinearCurves curves = ahat::compute_linear_pod_curve(r.X_eval, r.model, r.tau, threshold, transforms);
  r.curves.pod = std::move(curves.pod);
  r.curves.mean_response = std::move(curves.mean);

  console::print(
      fmt::format("Running Bootstrap ({} iterations) to establish classical confidence bounds...", options.n_boot));
  // The bootstrap evaluates on the same X_eval grid, so its lower and upper bounds align point by
  // point with curves.pod.
  pod::PodBounds bounds = ahat::bootstrap_linear_pod_ci(r.X, r.y, r.X_eval, threshold,
                                                        {.xlog = options.xlog,
                                                         .ylog = options.ylog,
                                                         .n_boot = options.n_boot,
                                                         .n_jobs = options.n_jobs,
                                                         .seed = options.seed});
  r.curves.ci_lower = std::move(bounds.lower);
  r.curves.ci_upper = std::move(bounds.upper);

  const std::span<const double> grid(r.X_eval.data(), static_cast<std::size_t>(r.X_eval.size()));
  auto point = [&](const Eigen::VectorXd& curve, double target) {
    return pod::calculate_reliability_point(grid, {curve.data(), static_cast<std::size_t>(curve.size())}, target);
  };
  r.a50 = point(r.curves.pod, 0.5);
  r.a90 = point(r.curves.pod, 0.9);
  // a90/95 is the 0.9 crossing of the lower bound, not of the fitted curve.
  r.a90_95 = point(r.curves.ci_lower, 0.9);
  // When a90_95 is NaN nothing is printed; the NaN is still stored and returned.
  if (!std::isnan(r.a90_95)) {
    // The data carry no units: a unit is written only when the caller names one.
    console::print(fmt::format("   -> Classical a90/95 Reliability Index: {:.3f}{}", r.a90_95,
                               options.unit.empty() ? std::string() : " " + options.unit));
  }
  r.n_boot = options.n_boot;
  r.seed = options.seed;
  // A copy is stored and the record returned; only linear_pod_results changes, never pod_results
  // or the cache layers.
  linear_pod_results = r;
  console::print("--- Linear Analysis Complete ---");
  return r;
}

void SimulationStudy::visualise_linear(bool show, const std::optional<std::string>& save_path) {
  if (!linear_pod_results) {
    console::print("No linear PoD results found. Please run .linear_pod() first.");
    return;
  }
  const ahat::LinearPodResults& r = *linear_pod_results;
  // Cleared first so the registry holds only figures of the current record.
  linear_plots.clear();
  auto signal = ahat::plot_linear_signal_model(r.X, r.y, r.X_eval, r.model, r.threshold, r.tau,
                                               {.xlog = r.xlog, .ylog = r.ylog, .poi_name = r.poi_col});
  linear_plots.insert_or_assign(kPlotSignalModel, signal->figure_ptr());
  auto curve = plotting::plot_pod_curve(
      r.X_eval, r.curves.pod,
      {.ci_lower = r.curves.ci_lower, .ci_upper = r.curves.ci_upper, .target_pod = 0.9, .poi_name = r.poi_col});
  linear_plots.insert_or_assign(kPlotPodCurve, curve->figure_ptr());

  std::vector<std::filesystem::path> saved;
  // Example: save_path run1 writes run1_linear_signal.png and run1_linear_pod.png; an empty string
  // saves nothing.
  if (save_path && !save_path->empty()) {
    saved.emplace_back(*save_path + "_linear_signal.png");
    linear_plots.at(kPlotSignalModel)->save_png(saved.back().string());
    saved.emplace_back(*save_path + "_linear_pod.png");
    linear_plots.at(kPlotPodCurve)->save_png(saved.back().string());
    console::print(fmt::format("Plots saved to {}_linear_*.png", *save_path));
  }
  // The saved paths go to the viewer along with the figures; with nothing saved, the list is
  // empty.
  if (show) viewer::show_figures(linear_plots, saved);
}

}  // namespace tessaron
