/*
 * Draws the report's own figures from the study's latest analysis. Every function dereferences
 * study.pod_results, so the study must hold results. standardised_residuals divides each residual
 * by the local noise deviation at its row; distribution_figure takes those values, and
 * noise_figure shows the same deviation as a ±2σ band. spectrum_figure takes the PoD at many
 * thresholds from the study's cache or integrates it here without storing it back.
 * sensitivity_figure and spectrum_figure return nullptr when their input is absent.
 */
#include "tessaron/report/figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "figure/axes.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/report/text.hpp"

namespace tessaron::report {
namespace {

namespace fig = tessaron::figure;

constexpr const char* kData = "#1f77b4";
constexpr const char* kBand = "#ff7f0e";
constexpr const char* kThreshold = "#d13438";
constexpr int kSpectrumThresholds = 100;

// Returns the position of name in study.inputs, which equals inputs.size() when the name is
// absent. Callers therefore pass only input names, so the result is a valid column of X.
Eigen::Index input_index(const SimulationStudy& study, const std::string& name) {
  return static_cast<Eigen::Index>(std::find(study.inputs.begin(), study.inputs.end(), name) - study.inputs.begin());
}

std::vector<double> to_vector(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// A unit appears only when the column has its own entry in options.units and the unit is not
// empty, e.g. "depth" with "mm" gives "depth [mm]". Any other column keeps its bare name.
std::string axis_label(const std::string& column, const ReportOptions& options) {
  const std::string unit = unit_of(column, options);
  return unit.empty() || !options.units.contains(column) ? column : fmt::format("{} [{}]", column, unit);
}

}  // namespace

// z_i = residual_i / sigma_i. For example, a residual of 0.3 with a local deviation of 0.15 gives
// 2.0. A zero sigma yields an infinite or NaN value, which distribution_figure drops.
Eigen::VectorXd standardised_residuals(const PodResults& r) {
  // The same scale the distribution was fitted on: the local deviation at
  // each row, without the row's own weight for the leave-one-out bound.
  const Eigen::VectorXd sigma = r.bound == "leave-one-out"
                                    ? pod::local_std_without_own_residual(r.X, r.residuals, r.bandwidth)
                                    : pod::predict_local_std(r.X, r.residuals, r.X, r.bandwidth);
  Eigen::VectorXd z(r.residuals.size());
  for (Eigen::Index i = 0; i < z.size(); ++i) z(i) = r.residuals(i) / sigma(i);
  return z;
}

// With one PoI, the residuals are plotted along that input and the band follows the evaluation
// grid. With two PoIs, they are plotted against the fitted mean, and the band is ±2σ at each data
// row.
std::shared_ptr<figure::Figure> noise_figure(const SimulationStudy& study, const ReportOptions& options) {
  const PodResults& r = *study.pod_results;
  auto figure = fig::Figure::create({.width = 7.0, .height = 3.6});
  auto& ax = figure->add_subplot();
  const Eigen::VectorXd sigma_rows = pod::predict_local_std(r.X, r.residuals, r.X, r.bandwidth);
  if (r.poi_cols.size() == 1) {
    const std::string& poi = r.poi_cols[0];
    const Eigen::VectorXd x = r.X.col(input_index(study, poi));
    ax.scatter(to_vector(x), to_vector(r.residuals),
               {.color = fig::Color(kData), .s = 14, .alpha = 0.55, .label = "Residuals"});
    // The band is drawn only when the study can give the local deviation along the grid; otherwise
    // only the residuals and the zero line appear.
    if (const auto band = study.local_std_along_grid()) {
      const std::vector<double> grid = to_vector(r.X_eval.col(0));
      std::vector<double> upper(grid.size()), lower(grid.size());
      for (std::size_t i = 0; i < grid.size(); ++i) {
        upper[i] = 2.0 * (*band)(static_cast<Eigen::Index>(i));
        lower[i] = -upper[i];
      }
      ax.plot(grid, upper, {.color = fig::Color(kBand), .linewidth = 1.8, .label = "\u00b12\u03c3 of the noise model"});
      ax.plot(grid, lower, {.color = fig::Color(kBand), .linewidth = 1.8});
    }
    ax.set_xlabel(axis_label(poi, options));
  } else {
    const Eigen::VectorXd fitted = r.mean_model.predict(r.X);
    // Rows are ordered by their fitted mean, so the band points come out in ascending x.
    std::vector<std::size_t> order(static_cast<std::size_t>(fitted.size()));
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return fitted(static_cast<Eigen::Index>(a)) < fitted(static_cast<Eigen::Index>(b));
    });
    std::vector<double> fx, upper, lower;
    for (std::size_t k : order) {
      fx.push_back(fitted(static_cast<Eigen::Index>(k)));
      upper.push_back(2.0 * sigma_rows(static_cast<Eigen::Index>(k)));
      lower.push_back(-upper.back());
    }
    ax.scatter(to_vector(fitted), to_vector(r.residuals),
               {.color = fig::Color(kData), .s = 14, .alpha = 0.55, .label = "Residuals"});
    ax.scatter(fx, upper, {.color = fig::Color(kBand), .s = 6, .label = "\u00b12\u03c3 at each row"});
    ax.scatter(fx, lower, {.color = fig::Color(kBand), .s = 6});
    ax.set_xlabel("Fitted mean of " + axis_label(study.outcome, options));
  }
  ax.axhline(0.0, {.color = fig::Color("grey"), .linewidth = 0.8, .linestyle = "--"});
  ax.set_ylabel("Residual of " + axis_label(study.outcome, options));
  ax.set_title(fmt::format("Residuals and the local noise model (bandwidth {})", num(r.bandwidth)));
  ax.grid({.alpha = 0.3});
  ax.legend({.loc = "best", .fontsize = 9});
  return figure;
}

// Drops non-finite standardised values, then needs at least two to draw. With fewer, both panels
// keep their titles and labels but stay empty.
std::shared_ptr<figure::Figure> distribution_figure(const SimulationStudy& study) {
  const PodResults& r = *study.pod_results;
  const Eigen::VectorXd z_all = standardised_residuals(r);
  std::vector<double> z;
  for (Eigen::Index i = 0; i < z_all.size(); ++i)
    if (std::isfinite(z_all(i))) z.push_back(z_all(i));
  auto figure = fig::Figure::create({.width = 7.0, .height = 3.4});
  auto axes = figure->subplots(1, 2);
  auto& hist = *axes[0];
  auto& qq = *axes[1];
  const DistributionNames names = distribution_names(r.dist_info.name);
  if (z.size() >= 2) {
    std::sort(z.begin(), z.end());
    const double lo = z.front(), hi = z.back();
    // The bin count is floor(sqrt(n)) kept between 5 and 40. For example, n = 100 gives 10 bins, n
    // = 9 gives 3 and is raised to 5, and n = 2000 gives 44 and is cut to 40.
    const int bins = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(z.size()))), 5, 40);
    hist.hist(z, {.bins = bins, .density = true, .color = fig::Color(kData), .edgecolor = fig::Color("white"),
                  .alpha = 0.7, .label = "Standardised residuals"});
    std::vector<double> xs, density;
    // The curve spans the data plus 10 % of the range on each side. The tiny addend keeps the span
    // non-zero when every value is equal.
    const double pad = 0.1 * (hi - lo + 1e-12);
    for (int i = 0; i <= 200; ++i) {
      const double x = lo - pad + (hi - lo + 2 * pad) * i / 200.0;
      // The density is evaluated at 201 evenly spaced points; a non-finite density is drawn as 0.
      const double d = std::exp(pod::log_pdf(r.dist_info, x));
      xs.push_back(x);
      density.push_back(std::isfinite(d) ? d : 0.0);
    }
    hist.plot(xs, density, {.color = fig::Color(kThreshold), .linewidth = 2.0, .label = "Fitted " + r.dist_info.name});
    // Quantiles of the fitted distribution at the plotting positions (i - 0.5) / n.
    std::vector<double> theory;
    const double n = static_cast<double>(z.size());
    // For n = 4, the plotting positions are 0.125, 0.375, 0.625 and 0.875. A quantile that throws
    // leaves NaN for that point.
    for (std::size_t i = 0; i < z.size(); ++i) {
      double q = std::numeric_limits<double>::quiet_NaN();
      try {
        q = pod::quantile(r.dist_info, (static_cast<double>(i) + 0.5) / n);
      } catch (const std::exception&) {
      }
      theory.push_back(q);
    }
    qq.scatter(theory, z, {.color = fig::Color(kData), .s = 12, .alpha = 0.7});
    // The reference diagonal runs across both the observed and fitted ranges, and is drawn only
    // when both ends are finite.
    const double a = std::min(lo, theory.front()), b = std::max(hi, theory.back());
    if (std::isfinite(a) && std::isfinite(b)) {
      qq.plot(std::vector<double>{a, b}, std::vector<double>{a, b},
              {.color = fig::Color(kThreshold), .linewidth = 1.2, .linestyle = "--"});
    }
  }
  hist.set_title("Histogram and fitted density");
  hist.set_xlabel("Standardised residual");
  hist.set_ylabel("Density");
  hist.legend({.loc = "upper left", .fontsize = 7});
  hist.grid({.alpha = 0.3});
  qq.set_title(fmt::format("Quantiles against the {} fit", names.full_name));
  qq.set_xlabel("Fitted quantile");
  qq.set_ylabel("Observed quantile");
  qq.grid({.alpha = 0.3});
  return figure;
}

// A non-finite index is drawn as a zero-height bar, but its label still formats the stored value,
// so the label reads "n/a".
std::shared_ptr<figure::Figure> sensitivity_figure(const SimulationStudy& study) {
  const PodResults& r = *study.pod_results;
  if (!r.sobol_indices || r.sobol_indices->empty()) return nullptr;
  std::vector<std::string> labels;
  std::vector<double> values;
  for (const auto& [name, value] : *r.sobol_indices) {
    labels.push_back(name);
    values.push_back(std::isfinite(value) ? value : 0.0);
  }
  auto figure = fig::Figure::create({.width = 6.0, .height = 3.0});
  auto& ax = figure->add_subplot();
  ax.bar(labels, values, {.color = fig::Color(kData), .edgecolor = fig::Color("black"), .linewidth = 0.6});
  // The y limit is at least 1.12, because top starts at 1. Labels sit 2 % of top above their bar.
  double top = 1.0;
  for (double v : values) top = std::max(top, v);
  ax.set_ylim(0.0, top * 1.12);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ax.text(static_cast<double>(i), values[i] + 0.02 * top, num((*r.sobol_indices).at(labels[i]), "n/a"),
            {.fontsize = 9, .ha = "center", .va = "bottom"});
  }
  ax.set_ylabel("Total-order Sobol' index");
  ax.set_title("Share of the mean response's variance due to each input");
  ax.grid({.axis = "y", .alpha = 0.3});
  return figure;
}

std::shared_ptr<figure::Figure> spectrum_figure(const SimulationStudy& study, const ReportOptions& options) {
  const PodResults& r = *study.pod_results;
  // The cache key combines the model, the PoIs, the nuisances, the slice values and whether the
  // bound is leave-one-out, so any change to these misses the cache.
  SpectrumKey key{r.mean_model.key(), r.poi_cols, r.nuisance_cols, {}, r.bound == "leave-one-out"};
  for (const auto& [name, value] : r.slice_values) key.slices.emplace(name, value);
  SpectrumRecord spectrum;
  if (auto it = study.threshold_spectrum_cache.find(key); it != study.threshold_spectrum_cache.end()) {
    spectrum = it->second;
  } else {
    // Without valid data holding the outcome, there is no range to spread thresholds over, so no
    // figure is drawn.
    if (study.clean_data.empty() || !study.clean_data.has_column(study.outcome)) return nullptr;
    const auto outcome_stats = study.clean_data.describe(study.outcome);
    spectrum.thresholds.resize(kSpectrumThresholds);
    for (int k = 0; k < kSpectrumThresholds; ++k) {
      // Threshold k is min + (max − min)·k/99. For example, min 0 and max 9.9 give steps of 0.1.
      spectrum.thresholds(k) = outcome_stats.min + (outcome_stats.max - outcome_stats.min) * k / (kSpectrumThresholds - 1);
    }
    // The last threshold is set exactly to max so that rounding cannot leave it short.
    spectrum.thresholds(kSpectrumThresholds - 1) = outcome_stats.max;
    integration::NuisanceRanges ranges;
    for (const auto& name : r.nuisance_cols) {
      const auto s = study.clean_data.describe(name);
      ranges.insert_or_assign(name, std::pair{s.min, s.max});
    }
    // Slice values become ranges of zero width. They are inserted after the nuisances, so a slice
    // value replaces a nuisance range of the same name.
    for (const auto& [name, value] : r.slice_values) ranges.insert_or_assign(name, std::pair{value, value});
    const std::vector<double> thresholds = to_vector(spectrum.thresholds);
    auto result = integration::compute_multi_dim_pod(r.X_eval, ranges, r.mean_model, r.X, r.residuals, r.bandwidth,
                                                     r.dist_info, thresholds,
                                                     {.feature_names = study.inputs, .poi_names = r.poi_cols});
    spectrum.pod_matrix = std::move(result.pod);
    spectrum.mean_curve = std::move(result.mean);
  }
  auto figure = fig::Figure::create({.width = 7.0, .height = 4.2});
  auto& ax = figure->add_subplot();
  const std::string threshold_label =
      fmt::format("Threshold in this study ({})", with_unit(r.threshold, unit_of(study.outcome, options)));
  if (r.poi_cols.size() == 1) {
    fig::Field field;
    field.x = to_vector(r.X_eval.col(0));
    field.y = to_vector(spectrum.thresholds);
    // pod_matrix rows are grid points and its columns are thresholds. z is stored row-major by x:
    // entry (i, j) lands at i·ny + j.
    field.z.resize(field.x.size() * field.y.size());
    for (std::size_t i = 0; i < field.x.size(); ++i)
      for (std::size_t j = 0; j < field.y.size(); ++j)
        field.z[i * field.y.size() + j] =
            spectrum.pod_matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    std::vector<double> levels;
    for (int k = 0; k <= 10; ++k) levels.push_back(k / 10.0);
    auto& filled = ax.contourf(field, levels, {.cmap = "viridis", .alpha = 0.9});
    figure->colorbar(filled, ax, {.label = "Probability of Detection"});
    try {
      // contour throws when the field never crosses 0.9; the filled bands are drawn regardless.
      ax.contour(field, {0.9}, {.color = fig::Color("white"), .linewidth = 2.0, .linestyle = "--"});
    } catch (const std::exception&) {
      // No 0.9 crossing to draw: the filled bands still tell the story.
    }
    ax.axhline(r.threshold, {.color = fig::Color(kThreshold), .linewidth = 1.8, .linestyle = "-.",
                             .label = threshold_label});
    // An empty line gives the dashed 0.9 contour a legend entry, since the contour itself carries
    // no label.
    ax.plot(std::vector<double>{}, std::vector<double>{},
            {.color = fig::Color("white"), .linewidth = 2.0, .linestyle = "--", .label = "PoD = 0.9"});
    ax.set_xlabel(axis_label(r.poi_cols[0], options));
    ax.set_ylabel("Detection threshold on " + axis_label(study.outcome, options));
    ax.set_title("Threshold spectrum: PoD over the PoI and the threshold");
    ax.legend({.loc = "upper left", .fontsize = 8, .framealpha = 0.9});
  } else {
    std::vector<double> t = to_vector(spectrum.thresholds), share50, share90;
    const double n = static_cast<double>(spectrum.pod_matrix.rows());
    for (Eigen::Index j = 0; j < spectrum.pod_matrix.cols(); ++j) {
      // Each threshold column gives the share of grid points at or above the level. For example,
      // 450 of 900 points gives 0.5.
      share50.push_back((spectrum.pod_matrix.col(j).array() >= 0.5).count() / n);
      share90.push_back((spectrum.pod_matrix.col(j).array() >= 0.9).count() / n);
    }
    ax.plot(t, share50, {.color = fig::Color(kData), .linewidth = 2.0, .label = "PoD \u2265 0.5"});
    ax.plot(t, share90, {.color = fig::Color("black"), .linewidth = 2.0, .label = "PoD \u2265 0.9"});
    ax.axvline(r.threshold, {.color = fig::Color(kThreshold), .linewidth = 1.5, .linestyle = "-.",
                             .label = threshold_label});
    ax.set_ylim(0.0, 1.05);
    ax.set_xlabel("Detection threshold on " + axis_label(study.outcome, options));
    // This branch reads poi_cols[1], so it relies on there being exactly two PoIs.
    ax.set_ylabel(fmt::format("Share of the {} \u00d7 {} grid", r.poi_cols[0], r.poi_cols[1]));
    ax.set_title("Threshold spectrum: how much of the PoI plane is detected");
    ax.grid({.alpha = 0.3});
    ax.legend({.loc = "best", .fontsize = 8});
  }
  return figure;
}

}  // namespace tessaron::report
