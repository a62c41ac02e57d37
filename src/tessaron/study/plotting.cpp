/*
 * Draws the PoD result figures onto figure-engine panels. Each public function gets its panel from
 * `panel`, or from its own 3-D version of the same step, which either wraps the caller's panel or
 * creates a new figure. It then adds data layers, reference lines and labels, and returns the
 * panel as a shared pointer that owns the figure. The surface functions first check that they have
 * two grids and two names, then turn flat values into a Field with the grids as its axes. Eigen
 * vectors reach the engine either as borrowed spans (span_of) or as copied std::vectors (vec_of).
 */
#include "tessaron/study/plotting.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/pod/bootstrap.hpp"

namespace tessaron::plotting {
namespace {

namespace fig = tessaron::figure;

// A view into v's own storage, valid only while v lives. It is used for draw calls that take
// spans.
std::span<const double> span_of(const Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }
// Copies the values. Fields keep their data, so they cannot borrow from the caller's vectors.
std::vector<double> vec_of(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

/// The panel to draw on: the given one, or the only panel of a new figure.
std::shared_ptr<fig::Axes> panel(fig::Axes* ax, const fig::FigureOptions& size) {
  // Aliasing constructor: the pointer shares ownership of the figure but points at the panel, so
  // the panel stays valid while the returned pointer lives. `size` is ignored when a panel is
  // given.
  if (ax) return {ax->figure_ptr(), ax};
  auto figure = fig::Figure::create(size);
  return {figure, &figure->add_subplot()};
}

// Runs before any drawing, so a wrong count leaves no partly drawn figure behind.
void check_two(const std::vector<Eigen::VectorXd>& poi_grids, const std::vector<std::string>& poi_names) {
  if (poi_grids.size() != 2) {
    throw InvalidArgument(fmt::format("poi_grids must hold two grids, got {}", poi_grids.size()));
  }
  if (poi_names.size() != 2) {
    throw InvalidArgument(fmt::format("poi_names must hold two names, got {}", poi_names.size()));
  }
}

// grids[0] becomes x and grids[1] becomes y. For lengths p and q, `flat` must hold p * q values,
// with (i, j) at element i * q + j.
fig::Field field_of(const std::vector<Eigen::VectorXd>& grids, const Eigen::VectorXd& flat) {
  return fig::Field{vec_of(grids[0]), vec_of(grids[1]), vec_of(flat)};
}

}  // namespace

std::shared_ptr<figure::Axes> plot_signal_model(const Eigen::VectorXd& X, const Eigen::VectorXd& y,
                                                const Eigen::VectorXd& X_eval, const Eigen::VectorXd& mean_curve,
                                                double threshold, const SignalModelOptions& o) {
  // `{}` asks for a new figure of the default size.
  auto ax = panel(o.ax, {});
  ax->scatter(span_of(X), span_of(y), {.color = "grey", .s = 20.0, .alpha = 0.5, .label = "Simulation Data"});
  ax->plot(span_of(X_eval), span_of(mean_curve), {.color = "blue", .linewidth = 2.0, .label = "Mean Response"});
  ax->axhline(threshold, {.color = "red",
                          .linewidth = 1.5,
                          .linestyle = "--",
                          .label = fmt::format("Threshold ({} dB)", format_number(threshold, ".2f"))});
  // The band is drawn only when a standard deviation is given, and it must have one value per
  // point of the mean curve.
  if (o.local_std) {
    if (o.local_std->size() != mean_curve.size()) {
      throw std::invalid_argument(fmt::format("local_std has {} values but the mean curve has {}",
                                              o.local_std->size(), mean_curve.size()));
    }
    // Two standard deviations either side (not 1.96): the band is a rough
    // guide to the scatter, not an exact interval.
    const Eigen::VectorXd upper = mean_curve + 2.0 * *o.local_std;
    // For example, a mean of 10 with a local standard deviation of 1.5 gives a band from 7 to 13
    // at that grid point.
    const Eigen::VectorXd lower = mean_curve - 2.0 * *o.local_std;
    ax->plot(span_of(X_eval), span_of(upper), {.color = "blue", .linestyle = ":", .alpha = 0.6});
    ax->plot(span_of(X_eval), span_of(lower), {.color = "blue", .linestyle = ":", .alpha = 0.6});
    ax->fill_between(span_of(X_eval), span_of(lower), span_of(upper),
                     {.color = "blue", .alpha = 0.1, .label = "95% Prediction Interval"});
  }
  ax->set_xlabel(o.poi_name);
  ax->set_ylabel("Signal Response");
  ax->set_title(fmt::format("Signal Response Model ({})", o.poi_name));
  // Called after every labelled layer, so the legend lists all of them.
  ax->legend({.loc = "lower right"});
  ax->grid({.alpha = 0.3});
  return ax;
}

std::shared_ptr<figure::Axes> plot_pod_curve(const Eigen::VectorXd& X_eval, const Eigen::VectorXd& pod_curve,
                                             const PodCurveOptions& o) {
  auto ax = panel(o.ax, {});
  ax->plot(span_of(X_eval), span_of(pod_curve), {.color = "black", .linewidth = 2.0, .label = "PoD Estimate"});
  // The shaded band needs both bounds. Only the lower edge is outlined, because the lower bound is
  // the one the a90/95 marker is read from.
  if (o.ci_lower && o.ci_upper) {
    ax->fill_between(span_of(X_eval), span_of(*o.ci_lower), span_of(*o.ci_upper),
                     {.color = "orange", .alpha = 0.3, .label = "95% Confidence Bounds"});
    ax->plot(span_of(X_eval), span_of(*o.ci_lower), {.color = "orange", .linewidth = 1.0, .linestyle = "--"});
  }
  // The highest lower-bound value is found first, so calculate_reliability_point runs only when
  // the bound reaches the target somewhere. With a target of 0.9 and a highest bound of 0.87, no
  // a90/95 marker is drawn.
  if (o.ci_lower) {
    double highest = -std::numeric_limits<double>::infinity();
    for (double v : *o.ci_lower) {
      if (v > highest) highest = v;  // NaN never raises the maximum
    }
    if (highest >= o.target_pod) {
      const double a90_95 = pod::calculate_reliability_point(span_of(X_eval), span_of(*o.ci_lower), o.target_pod);
      // A non-finite result from the search also leaves the figure without the marker.
      if (std::isfinite(a90_95)) {
        ax->axvline(a90_95, {.color = "green",
                             .linestyle = "-.",
                             .label = fmt::format("a90/95 = {}", format_number(a90_95, ".3f"))});
        ax->axhline(o.target_pod, {.color = "green", .linestyle = ":", .alpha = 0.5});
        // One-element arrays let the single point go through the same span-based scatter call.
        const double px[] = {a90_95}, py[] = {o.target_pod};
        ax->scatter(px, py, {.color = "green", .zorder = 5.0});
      }
    }
  }
  // The calibrated marker does not depend on the bootstrap band. A NaN value, which is what the
  // results hold without calibration, draws nothing.
  if (o.a90_95_calibrated && std::isfinite(*o.a90_95_calibrated)) {
    ax->axvline(*o.a90_95_calibrated,
                {.color = "purple",
                 .linestyle = "--",
                 .label = fmt::format("calibrated a90/95 = {} (band x{})", format_number(*o.a90_95_calibrated, ".3f"),
                                      format_number(o.calibrated_factor, "g"))});
    const double px[] = {*o.a90_95_calibrated}, py[] = {o.target_pod};
    ax->scatter(px, py, {.color = "purple", .marker = "D", .zorder = 5.0});
  }
  // The upper limit sits just above 1, so a curve that levels off at 1 stays clear of the frame.
  ax->set_ylim(0.0, 1.05);
  ax->set_xlabel(o.poi_name);
  ax->set_ylabel("Probability of Detection");
  ax->set_title(fmt::format("PoD Curve ({})", o.poi_name));
  ax->legend({.loc = "lower right"});
  ax->grid({.alpha = 0.3});
  return ax;
}

std::shared_ptr<figure::Axes> plot_pod_surface(const std::vector<Eigen::VectorXd>& poi_grids,
                                               const Eigen::VectorXd& pod_curve,
                                               const std::vector<std::string>& poi_names,
                                               const PodSurfaceOptions& o) {
  check_two(poi_grids, poi_names);
  auto ax = panel(o.ax, {.width = 8.0, .height = 6.0});
  std::vector<double> levels;
  // Eleven levels, 0.0 to 1.0 in steps of 0.1, give ten filled bands over the full PoD range.
  for (int k = 0; k <= 10; ++k) levels.push_back(k / 10.0);
  const auto& filled = ax->contourf(field_of(poi_grids, pod_curve), levels, {.cmap = "viridis", .alpha = 0.9});
  // The colour bar belongs to the figure and is keyed to this filled contour set on this panel.
  ax->figure().colorbar(filled, *ax, {.label = "Probability of Detection"});

  // The legend lists only the iso-line entry, so it can end up with no entries at all.
  std::vector<figure::LegendEntry> handles;
  try {
    // The iso-line is a guide, not a result: a bound of the wrong length or
    // a surface that never crosses 0.9 leaves the figure without it.
    const bool bound = o.ci_lower.has_value();
    const figure::Color colour = bound ? figure::Color("#d13438") : figure::Color("white");
    auto iso = std::make_unique<figure::ContourSet>();
    iso->filled = false;
    // Traces the lower bound when one is given, otherwise the PoD itself. A bound whose length
    // does not fit the grid makes build() throw, and the catch below handles that.
    iso->field = field_of(poi_grids, bound ? *o.ci_lower : pod_curve);
    iso->levels = {0.9};
    iso->color = colour;
    iso->linewidth = 2.0;
    iso->linestyle = figure::LineStyle::Dashed;
    iso->zorder = 2.0;
    // Computes the line geometry for the single level 0.9. Nothing is attached to the panel yet.
    iso->build();
    // A surface that never crosses 0.9 has no iso-line to show or to list.
    if (!iso->lines.front().lines.empty()) {
      // Ownership passes to the panel only after build() has succeeded. When it is not added, the
      // contour set is destroyed at the end of the block.
      ax->add(std::move(iso));
      handles.push_back(figure::LegendEntry::line(bound ? "a90/95 Contour" : "a90 Contour (Mean)", colour, "--", 2.0));
    }
  } catch (const std::exception&) {
    // Clearing the entries keeps the legend from naming a line that was not drawn.
    handles.clear();
  }
  ax->set_xlabel(poi_names[0]);
  ax->set_ylabel(poi_names[1]);
  ax->set_title(fmt::format("PoD Surface ({} vs {})", poi_names[0], poi_names[1]));
  // The entries are passed explicitly because the filled contours carry no labels.
  ax->legend(std::move(handles), {.loc = "lower right"});
  return ax;
}

std::shared_ptr<figure::Axes3D> plot_signal_surface(const std::vector<Eigen::VectorXd>& poi_grids,
                                                    const Eigen::VectorXd& mean_curve,
                                                    const Eigen::MatrixXd& /*X_raw*/,
                                                    const Eigen::VectorXd& /*y_raw*/, double threshold,
                                                    const std::vector<std::string>& poi_names,
                                                    const SignalSurfaceOptions& o) {
  check_two(poi_grids, poi_names);
  // Mirrors `panel` for a 3-D panel, so the returned pointer again keeps its figure alive.
  std::shared_ptr<figure::Axes3D> ax;
  if (o.ax) {
    ax = {o.ax->figure_ptr(), o.ax};
  } else {
    auto fig = figure::Figure::create({.width = 8.0, .height = 6.0});
    ax = {fig, &fig->add_subplot_3d()};
  }
  ax->plot_surface(field_of(poi_grids, mean_curve), {.cmap = "viridis", .alpha = 0.7});
  // A flat sheet at the threshold with one value per grid point. For grids of 30 and 30 points
  // that is 900 values, built with the same layout as the mean surface.
  figure::Field plane = field_of(poi_grids, Eigen::VectorXd::Constant(poi_grids[0].size() * poi_grids[1].size(), threshold));
  // Faint red, so the mean surface stays visible where it falls below the threshold.
  ax->plot_surface(std::move(plane), {.color = "red", .alpha = 0.15});
  ax->set_xlabel(poi_names[0]);
  ax->set_ylabel(poi_names[1]);
  // The default is "Signal Response"; the study passes its outcome name.
  ax->set_zlabel(o.outcome_name);
  ax->set_title(fmt::format("{} Surface ({} vs {})", o.outcome_name, poi_names[0], poi_names[1]));
  return ax;
}

}  // namespace tessaron::plotting
