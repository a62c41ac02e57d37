// Figures of the trial analyses: the signal-response data with censored
// points, floor, saturation and decision lines and the fitted line with its
// bands; hit/miss outcomes with the fitted curve and its bound; the PoD
// curve with its lower bound and the a90/95 marker; and the false-call
// trade-off. The functions only draw numbers the analyses computed (the
// line bands excepted, which follow from the fit's covariance). Each draws
// on a given panel or a new 8 × 6 figure and returns the panel, which keeps
// its figure alive.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

#include "figure/figure.hpp"
#include "tessaron/trials/hit_miss.hpp"
#include "tessaron/trials/signal_response.hpp"

namespace tessaron::trials {

struct TrialsPlotOptions {
  std::string size_name = "Size";      ///< x-axis label
  std::string signal_name = "Signal";  ///< y-axis label of the signal figure
  figure::Axes* ax = nullptr;          ///< panel to draw on; a new figure when null
};

/// Measured and censored signals against size, the fitted mean line with
/// its 95 % confidence band and 95 % prediction lines, and the floor,
/// saturation and decision lines; log axes where the analysis takes logs.
[[nodiscard]] std::shared_ptr<figure::Axes> plot_signal_response(const Eigen::VectorXd& size,
                                                                 const Eigen::VectorXd& signal,
                                                                 const SignalResponseFit& fit, double decision,
                                                                 const TrialsPlotOptions& options = {});

/// Hits at 1 and misses at 0 against size, with the fitted PoD and its
/// lower bound; a log size axis with `xlog`.
[[nodiscard]] std::shared_ptr<figure::Axes> plot_hit_miss(const Eigen::VectorXd& size, const Eigen::VectorXd& hit,
                                                          const PodCurve& curve, bool xlog,
                                                          const TrialsPlotOptions& options = {});

/// The PoD curve, its lower bound (labelled with `bound_label`), and
/// markers at a90 and at a90/95 when they are finite.
[[nodiscard]] std::shared_ptr<figure::Axes> plot_trials_pod(const PodCurve& curve, const PodPoints& points, bool xlog,
                                                            const std::string& bound_label,
                                                            const TrialsPlotOptions& options = {});

/// Two panels over the decision thresholds: the false-call probability
/// with its upper bound (log scale), and a90 and a90/95; the chosen
/// threshold marked on both. Returns the figure.
[[nodiscard]] std::shared_ptr<figure::Figure> plot_false_call_tradeoff(const std::vector<TradeoffRow>& rows,
                                                                       double decision,
                                                                       const TrialsPlotOptions& options = {});

}  // namespace tessaron::trials
