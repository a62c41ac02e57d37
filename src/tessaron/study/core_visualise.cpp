// SimulationStudy::visualise: the figure set of the latest PoD analysis.
//
// The figures are drawn off-screen by the figure engine and kept in the
// study's registry `plots`; saving writes PNG files, and showing hands the
// saved images to the desktop's image viewer (xdg-open) when a display is
// available. Nothing here blocks on the viewer.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "figure/figure.hpp"
#include "tessaron/base/console.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/model_selection_chart.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/study/core.hpp"
#include "tessaron/study/plotting.hpp"
#include "tessaron/study/viewer.hpp"

namespace tessaron {

// Returns the outcome's local standard deviation at each row of the one-PoI evaluation grid.
// Without results, or with more than one PoI, it returns nullopt, and the signal figure is then
// drawn without its band. Columns follow `inputs` order so that they line up with the columns of
// r.X.
std::optional<Eigen::VectorXd> SimulationStudy::local_std_along_grid() const {
  if (!pod_results || pod_results->poi_cols.size() != 1) return std::nullopt;
  const PodResults& r = *pod_results;
  Eigen::MatrixXd eval(r.X_eval.rows(), static_cast<Eigen::Index>(inputs.size()));
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const auto& name = inputs[j];
    const auto col = static_cast<Eigen::Index>(j);
    // The PoI column takes the grid values and nuisances are held at their clean-data median. Any
    // other input must appear in slice_values, because at() throws for a name found in none of the
    // three.
    if (name == r.poi_cols[0]) {
      eval.col(col) = r.X_eval.col(0);
    } else if (std::find(r.nuisance_cols.begin(), r.nuisance_cols.end(), name) != r.nuisance_cols.end()) {
      eval.col(col).setConstant(stats::median(clean_data.numbers(name)));
    } else {
      eval.col(col).setConstant(r.slice_values.at(name));
    }
  }
  // Uses the analysis's own residuals and bandwidth, so the band matches the noise model behind
  // the PoD.
  return pod::predict_local_std(r.X, r.residuals, eval, r.bandwidth);
}

// Builds a fresh map that is empty when there are no results. Both branches fill the signal and
// PoD entries; the model-selection entry is added only when cross-validation scores exist.
OrderedMap<std::string, std::shared_ptr<figure::Figure>> SimulationStudy::draw_figure_set() const {
  OrderedMap<std::string, std::shared_ptr<figure::Figure>> out;
  if (!pod_results) return out;
  const PodResults& r = *pod_results;
  const auto& pois = r.poi_cols;

  // Column of `name` in r.X. A name missing from `inputs` yields inputs.size().
  auto input_index = [&](const std::string& name) {
    return static_cast<Eigen::Index>(std::find(inputs.begin(), inputs.end(), name) - inputs.begin());
  };

  // The local noise band of the signal figure (one PoI): every input other
  // than the PoI held at its nuisance median or slice value.
  const std::optional<Eigen::VectorXd> band = local_std_along_grid();

  const pod::MeanModel& model = r.mean_model;
  // `used` marks the fitted model on the chart: a polynomial of the degree held in model_params_,
  // kriging, or nothing for any other model type.
  if (model.cv_scores_) {
    std::optional<pod::ModelKey> used;
    if (model.model_type_ == pod::kPolynomial && model.model_params_) {
      used = pod::ModelKey::polynomial(std::get<int>(*model.model_params_));
    } else if (model.model_type_ == pod::kKriging) {
      used = pod::ModelKey::kriging();
    }
    out.insert_or_assign(kPlotModelSelection, pod::plot_model_selection(*model.cv_scores_, used, model.cv_winner_));
  }

  // With more than one PoI the surface branch uses the first two, and the surface plotters throw
  // unless they get exactly two grids and two names.
  if (pois.size() == 1) {
    const Eigen::VectorXd x_raw = r.X.col(input_index(pois[0]));
    const Eigen::VectorXd x_eval = r.X_eval.col(0);
    auto signal = plotting::plot_signal_model(x_raw, r.y, x_eval, r.curves.mean_response, r.threshold,
                                              {.local_std = band, .poi_name = pois[0]});
    out.insert_or_assign(kPlotSignalModel, signal->figure_ptr());
    // The calibrated a90/95 is passed only when a calibration report exists.
    auto curve = plotting::plot_pod_curve(x_eval, r.curves.pod,
                                          {.ci_lower = r.curves.ci_lower, .ci_upper = r.curves.ci_upper,
                                           .target_pod = 0.9, .poi_name = pois[0],
                                           .a90_95_calibrated = r.calibration
                                                                    ? std::optional<double>(r.a90_95_calibrated)
                                                                    : std::nullopt,
                                           .calibrated_factor = r.calibrated_factor});
    out.insert_or_assign(kPlotPodCurve, curve->figure_ptr());
  } else {
    Eigen::MatrixXd x_raw(r.X.rows(), 2);
    x_raw.col(0) = r.X.col(input_index(pois[0]));
    x_raw.col(1) = r.X.col(input_index(pois[1]));
    auto surface = plotting::plot_signal_surface(r.poi_grids, r.curves.mean_response, x_raw, r.y, r.threshold, pois,
                                                 {.outcome_name = outcome});
    out.insert_or_assign(kPlotSignalModel, surface->figure_ptr());
    auto pod_surface = plotting::plot_pod_surface(r.poi_grids, r.curves.pod, pois, {.ci_lower = r.curves.ci_lower});
    out.insert_or_assign(kPlotPodCurve, pod_surface->figure_ptr());
  }
  return out;
}

void SimulationStudy::visualise(bool show, const std::optional<std::string>& save_path) {
  if (!pod_results) {
    console::print("No PoD results found. Please run .pod() first.");
    return;
  }
  // Figures are values held by shared pointers: releasing them closes them.
  plots.clear();
  plots = draw_figure_set();

  std::vector<std::filesystem::path> saved;
  // An empty path counts as no path. With "out/run1" the files are out/run1_model_selection.png
  // (only if drawn), out/run1_signal.png and out/run1_pod.png. The last two are read with at(),
  // relying on draw_figure_set having filled them.
  if (save_path && !save_path->empty()) {
    if (plots.contains(kPlotModelSelection)) {
      saved.emplace_back(*save_path + "_model_selection.png");
      plots.at(kPlotModelSelection)->save_png(saved.back().string());
    }
    saved.emplace_back(*save_path + "_signal.png");
    plots.at(kPlotSignalModel)->save_png(saved.back().string());
    saved.emplace_back(*save_path + "_pod.png");
    plots.at(kPlotPodCurve)->save_png(saved.back().string());
    console::print(fmt::format("Plots saved to {}_*.png", *save_path));
  }

  // The viewer receives the saved paths, which form an empty list when nothing was saved.
  if (show) viewer::show_figures(plots, saved);
}

}  // namespace tessaron
