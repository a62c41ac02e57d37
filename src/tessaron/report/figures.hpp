// The report's own figures, beside those the study and the diagnostics
// already draw: the noise model, the error distribution, the sensitivity
// indices and the threshold spectrum of the latest analysis.
//
// Each is a pure function of the study's stored results. The spectrum is
// read from the study's cache (layer 4) when the window computed it, and
// otherwise integrated here from the stored model and noise record, the
// same way, without touching the study.
#pragma once

#include <memory>

#include "figure/figure.hpp"
#include "tessaron/report/report.hpp"

namespace tessaron::report {

/// Residuals of the mean model against the PoI (one PoI) or the fitted mean
/// (two), with the noise model's ±2σ.
[[nodiscard]] std::shared_ptr<figure::Figure> noise_figure(const SimulationStudy& study, const ReportOptions& options);

/// The standardised residuals: their histogram with the fitted density,
/// and their quantiles against the fitted distribution's.
[[nodiscard]] std::shared_ptr<figure::Figure> distribution_figure(const SimulationStudy& study);

/// The total-order sensitivity indices as bars; nullptr without indices.
[[nodiscard]] std::shared_ptr<figure::Figure> sensitivity_figure(const SimulationStudy& study);

/// The PoD over the PoI (x) and the detection threshold (y), or for two
/// PoIs the share of the PoI grid detected with PoD >= 0.5 and >= 0.9 at
/// each threshold.
[[nodiscard]] std::shared_ptr<figure::Figure> spectrum_figure(const SimulationStudy& study, const ReportOptions& options);

/// The standardised residuals the error distribution was fitted to.
[[nodiscard]] Eigen::VectorXd standardised_residuals(const PodResults& result);

}  // namespace tessaron::report
