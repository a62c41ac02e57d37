/*
 * Draws the model-selection figure from a map of cross-validated scores. The scores are put in key
 * order and divided by the smallest finite score to give bar heights. The winner key and the used
 * key (both defaulted from the lowest bar) then set each bar's colour and each table row's
 * background. The left panel holds the bar chart, cut at kSelectionAxisTop with arrows for taller
 * bars; the right panel lists the scores best first. The figure is built and returned, never shown
 * or written.
 */
#include "tessaron/pod/model_selection_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"

namespace tessaron::pod {
namespace {

namespace fig = tessaron::figure;

// One colour per role, shared by the bars, the legend patches and (as lighter shades) the table
// rows: winner, overridden used model, everything else.
const fig::Color kWinner("crimson");
const fig::Color kUsed("#ff7f0e");
const fig::Color kOther("#1f77b4");

}  // namespace

std::shared_ptr<figure::Figure> plot_model_selection(const OrderedMap<ModelKey, double>& cv_scores,
                                                     const std::optional<ModelKey>& used_key,
                                                     const std::optional<ModelKey>& cv_winner_key) {
  if (cv_scores.empty()) throw InvalidArgument("plot_model_selection needs at least one cross-validation score");

  // Bar order: polynomials by degree, then Kriging (the key's own order).
  std::vector<std::pair<ModelKey, double>> bars(cv_scores.begin(), cv_scores.end());
  // stable_sort on the key alone, so keys that compare equal keep their map order.
  std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The smallest finite score; it stays infinity when no score is finite, and then every height
  // below is NaN.
  double best = std::numeric_limits<double>::infinity();
  for (const auto& [key, score] : bars) {
    if (std::isfinite(score)) best = std::min(best, score);
  }
  std::vector<std::string> labels;
  std::vector<double> heights;
  std::optional<ModelKey> lowest;
  double lowest_height = std::numeric_limits<double>::infinity();
  for (const auto& [key, score] : bars) {
    labels.push_back(key.label());
    double h = std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(score) && std::isfinite(best)) {
      // With best 2e-3, a score of 5e-3 gives height 2.5. When best is 0 no ratio exists, so zero
      // scores get 1.0 and larger ones infinity.
      if (best > 0.0) {
        h = score / best;
      } else {
        h = score == best ? 1.0 : std::numeric_limits<double>::infinity();
      }
    }
    heights.push_back(h);
    // NaN never compares less, so lowest is the first bar with the smallest height; it stays empty
    // only when every height is NaN, and the first bar then stands in.
    if (h < lowest_height) lowest_height = h, lowest = key;
  }

  const ModelKey winner = cv_winner_key ? *cv_winner_key : lowest.value_or(bars.front().first);
  const ModelKey used = used_key ? *used_key : winner;
  // Only when the caller forced a key other than the winner do the orange colour, legend entry and
  // row shade appear.
  const bool override_mode = used != winner;

  std::vector<fig::Color> colours;
  for (const auto& [key, score] : bars) {
    colours.push_back(key == winner ? kWinner : (override_mode && key == used) ? kUsed : kOther);
  }

  auto figure = fig::Figure::create({.width = 10.0, .height = 5.5});
  std::vector<fig::Axes*> panels = figure->subplots(1, 2, {.width_ratios = {2.2, 1.0}});
  fig::Axes& chart = *panels[0];
  fig::Axes& table = *panels[1];

  // An infinitely worse candidate still gets a visible bar, cut by the top of the axis.
  std::vector<double> drawn(heights);
  for (double& h : drawn) {
    // 6 * 1.05 = 6.3 lies just past the axis top, so set_ylim clips it and the loop below adds its
    // arrow; NaN heights stay NaN and draw no bar.
    if (std::isinf(h)) h = kSelectionAxisTop * 1.05;
  }
  chart.bar(labels, drawn, {.colors = colours, .edgecolor = "black", .alpha = 0.85});
  chart.set_ylim(0.0, kSelectionAxisTop);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (drawn[i] > kSelectionAxisTop) {
      // The arrow at bar position i runs from 5.6 up to the axis top, pointing past the clipped
      // bar.
      chart.arrow(static_cast<double>(i), 5.6, static_cast<double>(i), kSelectionAxisTop,
                  {.color = "black", .width = 2.0, .headwidth = 8.0, .shrink = 0.05});
    }
  }
  chart.axhline(1.0, {.color = "red", .linewidth = 1.5, .linestyle = "-."});
  chart.set_title("Model Selection: Bias-Variance Tradeoff", {.bold = true, .pad = 25.0});
  chart.set_ylabel("Error / Min Error [-]");
  chart.grid({.axis = "y", .linestyle = ":", .alpha = 0.7});
  chart.set_xtick_rotation(45.0);

  std::vector<fig::LegendEntry> legend{fig::LegendEntry::patch("CV Winner", kWinner)};
  if (override_mode) legend.push_back(fig::LegendEntry::patch("Used (Override)", kUsed));
  legend.push_back(fig::LegendEntry::patch("Other Candidates", kOther));
  chart.legend(std::move(legend), {.loc = "lower center",
                                   .bbox_to_anchor = fig::Point{0.5, 1.02},
                                   .ncol = 3,
                                   .frameon = false,
                                   .fontsize = 9.0});

  // Score table in best-fit order; equal scores keep the map's order and
  // missing scores go last.
  std::vector<std::pair<ModelKey, double>> rows(cv_scores.begin(), cv_scores.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // NaN sorts after every number; two NaNs compare equal, so stable_sort keeps their map order.
    if (std::isnan(a.second) || std::isnan(b.second)) return !std::isnan(a.second) && std::isnan(b.second);
    return a.second < b.second;
  });
  std::vector<std::vector<std::string>> cells;
  std::vector<std::vector<fig::Color>> cell_colours;
  const std::string winner_text = winner.label(), used_text = used.label();
  for (const auto& [key, score] : rows) {
    const std::string text = key.label();
    cells.push_back({text, format_number(score, ".1e")});
    fig::Color bg("white");
    // Rows are matched by label text, so any key whose label equals the winner's is shaded too.
    if (text == winner_text) {
      bg = fig::Color("#ffcccc");
    } else if (override_mode && text == used_text) {
      bg = fig::Color("#ffe0b2");
    }
    cell_colours.push_back({bg, bg});
  }
  table.set_axis_off();
  table.set_title("MSE Values\n(Best Fit Order)", {.bold = true});
  table.table(cells, {.col_labels = {"Model", "MSE"},
                      .cell_colours = cell_colours,
                      .bbox = {0.0, 0.0, 1.0, 0.85},
                      .fontsize = 10.0,
                      .bold_header = true,
                      .cell_loc = "center"});

  // The rect keeps the top tenth of the figure free for the legend anchored above the chart at
  // 1.02.
  figure->tight_layout({.rect = {0.0, 0.0, 1.0, 0.9}});
  return figure;
}

}  // namespace tessaron::pod
