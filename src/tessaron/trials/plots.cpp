/*
 * Draws the trial figures through the figure library. Each function splits or copies the analysis
 * results into plain vectors and passes them as spans to scatter, plot, fill_between and
 * reference-line calls on one panel, then sets scales, labels, title, legend and grid. panel
 * supplies either the caller's axes, sharing ownership with its figure, or a fresh 8 × 6 figure
 * with one subplot, so the returned pointer keeps the figure alive. Only plot_signal_response
 * computes new numbers: the mean line and its bands, from the fit's coefficients and covariance.
 * The false-call trade-off builds its own two-panel figure instead.
 */
#include "tessaron/trials/plots.hpp"

#include <fmt/format.h>
#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::trials {
namespace {

namespace fig = tessaron::figure;
using Eigen::VectorXd;

// The span borrows the vector's storage without copying, so the vector must outlive the call that
// reads the span; every use here passes a local or a parameter within a single call.
std::span<const double> span_of(const VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }
std::span<const double> span_of(const std::vector<double>& v) { return {v.data(), v.size()}; }

// Uses the aliasing constructor of shared_ptr, so the result points at the axes but shares
// ownership of the figure, and holding the panel keeps its figure alive. With no axes given, a new
// 8 × 6 figure is created and its single subplot is returned the same way.
std::shared_ptr<fig::Axes> panel(fig::Axes* ax) {
  if (ax) return {ax->figure_ptr(), ax};
  auto figure = fig::Figure::create({.width = 8.0, .height = 6.0});
  return {figure, &figure->add_subplot()};
}

// Throws InvalidArgument before anything is drawn. `what` only names the second vector in the
// message; for example, lengths 10 and 9 read "got 10 and 9".
void check_lengths(const VectorXd& a, const VectorXd& b, const char* what) {
  if (a.size() != b.size()) {
    throw InvalidArgument(
        fmt::format("Sizes and {} must have the same length (got {} and {}).", what, a.size(), b.size()));
  }
}

// Four significant digits for legend labels; for example, 1234.56 shows as 1235.
std::string number(double v) { return format_number(v, ".4g"); }

}  // namespace

// Rows are split with the same rules as the fit. A signal at or below the floor is left-censored;
// otherwise one at or above saturation is right-censored; otherwise it is measured. A row at both
// limits therefore counts as left-censored. Censored rows are drawn at their recorded signal.
std::shared_ptr<fig::Axes> plot_signal_response(const VectorXd& size, const VectorXd& signal,
                                                const SignalResponseFit& fit, double decision,
                                                const TrialsPlotOptions& o) {
  check_lengths(size, signal, "signals");
  const auto& opt = fit.options;
  auto ax = panel(o.ax);
  std::vector<double> mx, my, lx, ly, rx, ry;
  for (Eigen::Index i = 0; i < size.size(); ++i) {
    if (opt.left && signal(i) <= *opt.left) {
      lx.push_back(size(i));
      // A censored signal that a log axis cannot show sits on the floor.
      ly.push_back(opt.ylog && !(signal(i) > 0.0) ? *opt.left : signal(i));
    } else if (opt.right && signal(i) >= *opt.right) {
      rx.push_back(size(i));
      ry.push_back(signal(i));
    } else {
      mx.push_back(size(i));
      my.push_back(signal(i));
    }
  }
  // The measured scatter is issued even with no measured rows. The censored groups get a scatter
  // and a legend entry only when they have rows.
  ax->scatter(span_of(mx), span_of(my), {.color = "grey", .s = 24.0, .alpha = 0.7, .label = "Measured"});
  if (!lx.empty()) {
    ax->scatter(span_of(lx), span_of(ly),
                {.color = "#1f77b4", .s = 36.0, .marker = "v", .label = "Left-censored (at or below floor)"});
  }
  if (!rx.empty()) {
    ax->scatter(span_of(rx), span_of(ry),
                {.color = "#d62728", .s = 36.0, .marker = "^", .label = "Right-censored (at or above saturation)"});
  }

  // Mean line with its 95 % confidence band (from the covariance of β) and
  // 95 % prediction lines, on the analysis scale and drawn back.
  const double z = boost::math::quantile(boost::math::normal_distribution<double>(), 0.975);
  // z is the two-sided 95 % normal point, about 1.96. The grid spans the observed sizes and is
  // geometric with xlog, as the fit's scale is.
  const VectorXd grid = size_grid(size.minCoeff(), size.maxCoeff(), opt.xlog, 100);
  VectorXd mean(grid.size()), lo(grid.size()), hi(grid.size()), plo(grid.size()), phi(grid.size());
  // Only the (β0, β1) block of the 3 × 3 covariance enters the mean's variance; the variance of τ
  // does not widen the bands.
  const Eigen::Matrix2d Vb = fit.covariance.topLeftCorner<2, 2>();
  for (Eigen::Index g = 0; g < grid.size(); ++g) {
    // The line is evaluated at a' = ln a with xlog, the scale the fit used, while the grid stays
    // in size units for the x-axis.
    const double x = opt.xlog ? std::log(grid(g)) : grid(g);
    const Eigen::Vector2d c(1.0, x);
    const double m = fit.beta0 + fit.beta1 * x;
    // Var(β0 + β1x) = cᵀVb c with c = (1, x). The max with 0 keeps a tiny negative value from
    // rounding out of the square root.
    const double var = c.dot(Vb * c);
    const double se = std::sqrt(std::max(var, 0.0));
    // The prediction lines add τ² to the mean's variance, so they are never narrower than the
    // band. For example, var = 0.01 and τ = 0.3 give se = 0.1 and pse = √0.1 ≈ 0.316.
    const double pse = std::sqrt(std::max(var, 0.0) + fit.tau * fit.tau);
    mean(g) = m;
    lo(g) = m - z * se;
    hi(g) = m + z * se;
    plo(g) = m - z * pse;
    phi(g) = m + z * pse;
  }
  // With ylog the fit is on ln â, so all five curves are exponentiated back to signal units, which
  // makes the band asymmetric. For example, m = 0 and z·se = 0.5 give 0.61 to 1.65 around 1.
  if (opt.ylog) {
    for (VectorXd* v : {&mean, &lo, &hi, &plo, &phi}) *v = v->array().exp().matrix();
  }
  ax->fill_between(span_of(grid), span_of(lo), span_of(hi),
                   {.color = "blue", .alpha = 0.2, .label = "95% Confidence Band (Mean)"});
  ax->plot(span_of(grid), span_of(mean), {.color = "blue", .linewidth = 2.0, .label = "Fitted Mean"});
  ax->plot(span_of(grid), span_of(plo),
           {.color = "blue", .linestyle = ":", .alpha = 0.7, .label = "95% Prediction Bounds"});
  // The upper prediction line has no label, so the two lines share one legend entry.
  ax->plot(span_of(grid), span_of(phi), {.color = "blue", .linestyle = ":", .alpha = 0.7});
  if (opt.left) {
    ax->axhline(*opt.left,
                {.color = "#1f77b4", .linestyle = "-.", .label = fmt::format("Floor ({})", number(*opt.left))});
  }
  if (opt.right) {
    ax->axhline(*opt.right,
                {.color = "#d62728", .linestyle = "-.", .label = fmt::format("Saturation ({})", number(*opt.right))});
  }
  // The decision line is always drawn, in signal units as passed.
  ax->axhline(
      decision,
      {.color = "red", .linewidth = 1.5, .linestyle = "--", .label = fmt::format("Decision ({})", number(decision))});
  // Log scales follow the fit's own options, so the axes match the scale the analysis used.
  if (opt.xlog) ax->set_xscale("log");
  if (opt.ylog) ax->set_yscale("log");
  ax->set_xlabel(o.size_name);
  ax->set_ylabel(o.signal_name);
  ax->set_title(fmt::format("\u00e2 vs a ({} vs {})", o.signal_name, o.size_name));
  ax->legend({.loc = "upper left", .fontsize = 8.0});
  ax->grid({.which = "both", .linestyle = "--", .alpha = 0.3});
  return ax;
}

// A hit value above 0.5 is a hit drawn at 1. Anything else, NaN included, is a miss drawn at 0, so
// fractional values fall onto the two outcome rows.
std::shared_ptr<fig::Axes> plot_hit_miss(const VectorXd& size, const VectorXd& hit, const PodCurve& curve, bool xlog,
                                         const TrialsPlotOptions& o) {
  check_lengths(size, hit, "hit/miss values");
  auto ax = panel(o.ax);
  std::vector<double> hx, hy, mx, my;
  for (Eigen::Index i = 0; i < size.size(); ++i) {
    (hit(i) > 0.5 ? hx : mx).push_back(size(i));
    (hit(i) > 0.5 ? hy : my).push_back(hit(i) > 0.5 ? 1.0 : 0.0);
  }
  ax->scatter(span_of(hx), span_of(hy), {.color = "#2ca02c", .s = 30.0, .alpha = 0.6, .label = "Hits"});
  ax->scatter(span_of(mx), span_of(my),
              {.color = "#d62728", .s = 30.0, .alpha = 0.6, .marker = "x", .linewidth = 1.0, .label = "Misses"});
  // The curve and its bound are drawn at curve.size, which need not match the data sizes.
  ax->plot(span_of(curve.size), span_of(curve.pod), {.color = "black", .linewidth = 2.0, .label = "Fitted PoD"});
  ax->plot(span_of(curve.size), span_of(curve.pod_lower),
           {.color = "orange", .linewidth = 1.5, .linestyle = "--", .label = "95% Lower Bound"});
  // The margin below 0 and above 1 keeps the miss and hit points off the frame.
  ax->set_ylim(-0.05, 1.05);
  if (xlog) ax->set_xscale("log");
  ax->set_xlabel(o.size_name);
  ax->set_ylabel("Hit (1) / Miss (0)");
  ax->set_title(fmt::format("Hit/Miss Data ({})", o.size_name));
  ax->legend({.loc = "center right", .fontsize = 8.0});
  ax->grid({.alpha = 0.3});
  return ax;
}

std::shared_ptr<fig::Axes> plot_trials_pod(const PodCurve& curve, const PodPoints& points, bool xlog,
                                           const std::string& bound_label, const TrialsPlotOptions& o) {
  auto ax = panel(o.ax);
  ax->plot(span_of(curve.size), span_of(curve.pod), {.color = "black", .linewidth = 2.0, .label = "PoD"});
  // A bound that exists nowhere (the slope is not significant) says so in the legend.
  const bool any_bound = curve.pod_lower.array().isFinite().any();
  // The lower bound gets a plot call even when every value is NaN, so its relabelled legend entry
  // still appears.
  ax->plot(span_of(curve.size), span_of(curve.pod_lower),
           {.color = "orange",
            .linewidth = 1.5,
            .linestyle = "--",
            .label = any_bound ? bound_label : bound_label + ": none"});
  // An unlabelled reference at PoD 0.9; a90 and a90/95 are where the curve and the bound cross it.
  ax->axhline(0.9, {.color = "green", .linestyle = ":", .alpha = 0.5});
  // Each marker is drawn only for a finite point; wald_pod_points sets a90_95 to NaN when the
  // bound does not exist.
  if (std::isfinite(points.a90)) {
    ax->axvline(points.a90, {.color = "grey", .linestyle = ":", .label = fmt::format("a90 = {}", number(points.a90))});
  }
  if (std::isfinite(points.a90_95)) {
    ax->axvline(points.a90_95,
                {.color = "green", .linestyle = "-.", .label = fmt::format("a90/95 = {}", number(points.a90_95))});
    // One-element arrays convert to spans and mark (a90/95, 0.9); zorder 5 places the dot above
    // the lines.
    const double px[] = {points.a90_95}, py[] = {0.9};
    ax->scatter(px, py, {.color = "green", .zorder = 5.0});
  }
  if (xlog) ax->set_xscale("log");
  // The range starts at 0, unlike the hit/miss panel, which leaves room below 0 for misses.
  ax->set_ylim(0.0, 1.05);
  ax->set_xlabel(o.size_name);
  ax->set_ylabel("Probability of Detection");
  ax->set_title(fmt::format("PoD Curve ({})", o.size_name));
  ax->legend({.loc = "lower right"});
  ax->grid({.alpha = 0.3});
  return ax;
}

// Builds its own 8 × 8 figure with two stacked panels and does not use o.ax. Lines join the rows
// in the order given; tradeoff_decisions returns sorted thresholds, and false_call_tradeoff keeps
// that order.
std::shared_ptr<fig::Figure> plot_false_call_tradeoff(const std::vector<TradeoffRow>& rows, double decision,
                                                      const TrialsPlotOptions& o) {
  auto figure = fig::Figure::create({.width = 8.0, .height = 8.0});
  auto& top = figure->add_subplot(2, 1, 1);
  auto& bottom = figure->add_subplot(2, 1, 2);
  std::vector<double> d, pfp, pfp_up, a90, a9095;
  // A log axis shows no zero: probabilities below 1e-300 sit at 1e-300.
  auto floor_of = [](double p) { return std::max(p, 1e-300); };
  for (const auto& r : rows) {
    d.push_back(r.decision);
    // Only the probabilities are floored for the log axis; a90 and a90/95 are copied as they are,
    // NaN included.
    pfp.push_back(floor_of(r.pfp));
    pfp_up.push_back(floor_of(r.pfp_upper));
    a90.push_back(r.a90);
    a9095.push_back(r.a90_95);
  }
  top.plot(span_of(d), span_of(pfp), {.color = "black", .linewidth = 2.0, .label = "P(false call)", .marker = "o"});
  top.plot(span_of(d), span_of(pfp_up),
           {.color = "orange", .linestyle = "--", .label = "95% Upper Bound", .marker = "."});
  // The decision is marked on both panels but labelled only on the top one.
  top.axvline(decision, {.color = "red", .linestyle = "--", .label = fmt::format("Decision ({})", number(decision))});
  top.set_yscale("log");
  top.set_ylabel("Probability of False Call");
  top.set_title("False-Call Trade-off");
  top.legend({.loc = "upper right", .fontsize = 8.0});
  top.grid({.which = "both", .alpha = 0.3});
  bottom.plot(span_of(d), span_of(a90), {.color = "black", .linewidth = 2.0, .label = "a90", .marker = "o"});
  bottom.plot(span_of(d), span_of(a9095), {.color = "green", .linestyle = "--", .label = "a90/95", .marker = "."});
  bottom.axvline(decision, {.color = "red", .linestyle = "--"});
  bottom.set_xlabel(fmt::format("Decision Threshold ({})", o.signal_name));
  bottom.set_ylabel(o.size_name);
  bottom.legend({.loc = "upper left", .fontsize = 8.0});
  bottom.grid({.alpha = 0.3});
  return figure;
}

}  // namespace tessaron::trials
