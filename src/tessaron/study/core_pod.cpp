// SimulationStudy's PoD analysis: `pod`, `update_slice`,
// `compute_pod_spectrum` and `estimate_compute_time`, with the four result
// cache layers (fitted models; noise records per model; integrated curves
// per configuration and threshold; threshold spectra per configuration).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <thread>

#include "tessaron/base/console.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/pod/bootstrap.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/distributions.hpp"
#include "tessaron/pod/equation.hpp"
#include "tessaron/pod/integration.hpp"
#include "tessaron/pod/model_selection.hpp"
#include "tessaron/pod/noise.hpp"
#include "tessaron/pod/sensitivity.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron {
namespace {

// NaN marks a reliability point that was not or could not be computed, such as any point of a
// two-PoI analysis.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One PoI gives a 100-point grid. Two PoIs give 30 points each, so the product grid has 30 x 30 =
// 900 rows.
constexpr Eigen::Index kGridPoints1D = 100;
constexpr Eigen::Index kGridPoints2D = 30;
// The PoD level whose crossing defines a90 and, on the lower band, a90/95.
constexpr double kTargetPod = 0.9;
// Largest number of valid rows the first analysis (mean-model candidates and
// noise model) accepts: measured to stay within 4 GB.
constexpr std::size_t kMaxPodFitRows = 100'000;

int processor_cores() {
  // hardware_concurrency may return 0 when the count is unknown; that case counts as one core.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Evenly spaced points from lo to hi, both included (the last one exact).
Eigen::VectorXd linspace(double lo, double hi, Eigen::Index n) {
  Eigen::VectorXd v(n);
  // A single point is lo alone, which avoids dividing by n - 1 = 0.
  if (n == 1) {
    v(0) = lo;
    return v;
  }
  const double step = (hi - lo) / static_cast<double>(n - 1);
  for (Eigen::Index i = 0; i < n; ++i) v(i) = lo + static_cast<double>(i) * step;
  // Writing the last point directly stops rounding in step from missing hi. For example, lo 0, hi
  // 1, n 3 gives 0, 0.5, 1.
  v(n - 1) = hi;
  return v;
}

double to_slice_number(const std::string& name, const Cell& value) {
  // Numbers pass through. Text passes only if parse_number yields a value that is not NaN, so
  // "2.5" gives 2.5 and text that does not parse throws.
  if (value.is_number()) return value.as_double();
  if (value.is_text()) {
    if (auto d = parse_number(value.as_text()); d && !std::isnan(*d)) return *d;
  }
  throw InvalidArgument(fmt::format("Slice value for '{}' is not a number: {}", name, repr(value)));
}

// Linear interpolation of a row of values against ascending abscissae,
// clamped to the end values outside their range.
double interpolate_clamped(const Eigen::VectorXd& xs, const Eigen::Ref<const Eigen::RowVectorXd>& ys, double x) {
  // xs must hold at least one point, because xs(0) is read before any size check.
  const Eigen::Index n = xs.size();
  if (x <= xs(0)) return ys(0);
  if (x >= xs(n - 1)) return ys(n - 1);
  const auto* begin = xs.data();
  // After the clamps, x lies strictly inside the range, so the first abscissa greater than x has
  // an index from 1 to n - 1. With xs {0, 1, 2}, ys {10, 20, 30} and x 1.5: hi = 2, lo = 1, f =
  // 0.5, and the result is 25.
  const auto* upper = std::upper_bound(begin, begin + n, x);
  const Eigen::Index hi = upper - begin;
  const Eigen::Index lo = hi - 1;
  const double span = xs(hi) - xs(lo);
  // A zero or negative gap between neighbours returns the upper value instead of dividing by it.
  if (span <= 0.0) return ys(hi);
  const double f = (x - xs(lo)) / span;
  return ys(lo) + f * (ys(hi) - ys(lo));
}

double reliability_point_1d(const Eigen::MatrixXd& X_eval, const Eigen::VectorXd& curve,
                            double target = kTargetPod) {
  // Only a one-column grid has a single crossing point; two-PoI grids give NaN. The grid column
  // and the curve are passed as spans of equal length.
  if (X_eval.cols() != 1) return kNaN;
  return pod::calculate_reliability_point(std::span<const double>(X_eval.data(), static_cast<std::size_t>(X_eval.rows())),
                                          std::span<const double>(curve.data(), static_cast<std::size_t>(curve.size())),
                                          target);
}

// The latest analysis as the truth of a coverage check.
pod::CoverageModel coverage_model_of(const PodResults& r, const std::vector<std::string>& inputs,
                                     const integration::NuisanceRanges& nuisance_ranges) {
  // Copies what a coverage check needs from a finished analysis. The feature names are the study's
  // inputs and the PoI names come from the results.
  return {.X = r.X,
          .X_eval = r.X_eval,
          .threshold = r.threshold,
          .mean_model = r.mean_model,
          .residuals = r.residuals,
          .bandwidth = r.bandwidth,
          .dist_info = r.dist_info,
          .nuisance_ranges = nuisance_ranges,
          .feature_names = inputs,
          .poi_names = r.poi_cols};
}

}  // namespace

// ---------------------------------------------------------------------------
// pod

PodResults SimulationStudy::pod(const std::string& poi_col, double threshold, const PodOptions& options) {
  // Wraps the single PoI so that both overloads share one path.
  return pod(std::vector<std::string>{poi_col}, threshold, options);
}

// Runs in order: validation, argument checks, slice values, then the four cache layers (models,
// noise, curves, spectra), an optional bootstrap and calibration, and finally the result, which is
// also stored in pod_results.
PodResults SimulationStudy::pod(const std::vector<std::string>& poi_cols, double threshold, const PodOptions& options) {
  // A quiet analysis prints nothing on this thread, the validation included.
  const console::QuietScope quiet(!options.verbose);
  // 1. Data.
  if (clean_data.empty()) {
    // Validation fills clean_data lazily. If it is still empty afterwards, no row survived.
    _validate();
    if (clean_data.empty()) throw InvalidArgument("Cannot run PoD analysis: No valid data available.");
  }
  // 2-5. Arguments.
  if (poi_cols.size() > 2) {
    // Larger grids are refused. Extra inputs must become nuisances or slices.
    throw InvalidArgument(
        "tessaron currently only supports plotting 1 or 2 Parameters of Interest. Please move additional variables to "
        "'nuisance_col' or 'slice_values'.");
  }
  if (poi_cols.empty()) throw InvalidArgument("At least one Parameter of Interest is required.");
  const std::vector<std::string>& nuisance_cols = options.nuisance_cols;
  // Every PoI and every nuisance must be one of the study's inputs.
  auto is_input = [&](const std::string& n) { return std::find(inputs.begin(), inputs.end(), n) != inputs.end(); };
  std::vector<std::string> named = poi_cols;
  named.insert(named.end(), nuisance_cols.begin(), nuisance_cols.end());
  for (const auto& name : named) {
    if (!is_input(name)) throw InvalidArgument(fmt::format("Variable '{}' is not in the initialized input_cols.", name));
  }
  // A name in two roles (or twice in one) would place the same input in two
  // columns of every evaluation matrix.
  for (auto it = named.begin(); it != named.end(); ++it) {
    // A name is a repeat when it appears in the prefix before it. For example, PoI "a" with
    // nuisance "a" throws at the nuisance.
    if (std::find(named.begin(), it, *it) != it) {
      throw InvalidArgument(fmt::format("Variable '{}' is given more than once among the PoIs and nuisances.", *it));
    }
  }
  if (!std::isfinite(threshold)) {
    throw InvalidArgument(fmt::format("The detection threshold must be a finite number, got {}", repr(threshold)));
  }
  if (options.bound != "bootstrap" && options.bound != "calibrated" && options.bound != "leave-one-out") {
    throw InvalidArgument(
        fmt::format("Unknown bound '{}': expected 'bootstrap', 'calibrated' or 'leave-one-out'", options.bound));
  }
  // Leave-one-out switches the analysis to leverage-scaled residuals, and it is part of the
  // spectrum and curve keys.
  const bool without_own = options.bound == "leave-one-out";
  // The study count is checked only for the calibrated bound, the only one that uses it.
  if (options.bound == "calibrated" && options.calibration_studies < 1) {
    throw InvalidArgument(
        fmt::format("calibration_studies must be at least 1, got {}", options.calibration_studies));
  }

  // 6. Final slice values.
  OrderedMap<std::string, double> final_slices;
  // Each unassigned input gets the caller's slice value or else its clean-data median. Slice
  // values for any other name are never looked up.
  for (const auto& name : get_unassigned_parameters(poi_cols, nuisance_cols)) {
    auto it = options.slice_values.find(name);
    if (it != options.slice_values.end()) {
      final_slices.insert_or_assign(name, to_slice_number(name, it->second));
    } else {
      final_slices.insert_or_assign(name, stats::median(clean_data.numbers(name)));
    }
  }
  // A slice is a nuisance range of zero width: refused before any model is
  // fitted (and before it is printed) when it is not finite.
  for (const auto& [name, value] : final_slices) {
    // A median over data is finite unless the data itself is not, so this mainly catches caller
    // values such as inf parsed from text.
    if (!std::isfinite(value)) {
      throw InvalidArgument(
          fmt::format("Nuisance range of '{}' must be finite, got ({}, {})", name, repr(value), repr(value)));
    }
  }

  // The mean-model candidates (Kriging among them) and the noise model need
  // memory and time that grow faster than the row count; past this size the
  // first analysis cannot stay within its memory budget, so it is refused
  // before any work rather than failing hours later.
  if (models_cache.empty() && clean_data.n_rows() > kMaxPodFitRows) {
    // Only the first fit is checked, because later calls reuse models_cache and fit no mean model.
    throw InvalidArgument(fmt::format(
        "Cannot run PoD analysis: the mean-model fit takes at most {} valid rows (its limit for a 4 GB memory "
        "budget); this study has {}. Fit a random subset of the rows.",
        kMaxPodFitRows, clean_data.n_rows()));
  }

  // 7.
  console::print(fmt::format("--- Starting Reliability Analysis (PoIs: {} - Nuisance: {}) ---", repr(poi_cols),
                             repr(nuisance_cols)));
  // Nothing is printed when every input is a PoI or a nuisance.
  if (!final_slices.empty()) console::print(fmt::format("-> Slicing surface at: {}", repr(final_slices)));

  // 8. Data matrices.
  const Eigen::MatrixXd X = clean_data.to_matrix(inputs);
  // Copies the outcome column into y. Its rows align with X because both come from the same
  // clean_data.
  const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(clean_data.numbers(outcome).data(),
                                                              static_cast<Eigen::Index>(clean_data.n_rows()));

  // 9. Layer 1.
  if (models_cache.empty()) {
    // Validation lets any finite number through; a value whose polynomial
    // terms overflow is named here, before any fit.
    pod::check_polynomial_range(X, pod::MeanModelOptions{}.max_degree, inputs);
    // Layer 1 is filled once per study: every candidate model, the CV scores and the CV winner are
    // stored together.
    console::print("1. Training all surrogate models (Cache Miss)...");
    auto candidates = pod::fit_all_robust_mean_models(X, y, {.progress = options.fit_progress});
    models_cache = std::move(candidates.fitted_models);
    cv_scores_cache = std::move(candidates.cv_scores);
    cv_winner_key = candidates.cv_winner_key;
  } else {
    console::print("1. Loading surrogate models from cache (Cache Hit)...");
  }

  // 10. Model selection.
  const pod::ModelKey key = select_model_key(options.model_override, options.force_degree);
  // at() throws if the key is absent. The override paths of select_model_key check for presence;
  // the CV-winner path does not.
  pod::MeanModel& cached_model = models_cache.at(key);
  // The CV information is written onto the cached model on every call, so the copy placed in the
  // results reports whether this call overrode the winner.
  cached_model.cv_scores_ = cv_scores_cache;
  cached_model.cv_winner_ = cv_winner_key;
  cached_model.forced_model_ = cv_winner_key.has_value() && key != *cv_winner_key;
  const pod::MeanModel& model = cached_model;

  // 11-12.
  std::string equation = pod::generate_latex_equation(model, inputs, outcome);
  // Every model that is not a polynomial with parameters is labelled Kriging.
  if (model.model_type_ == pod::kPolynomial && model.polynomial()) {
    console::print(fmt::format("-> Selected Model: Polynomial (Degree {})", model.polynomial()->degree));
  } else {
    console::print("-> Selected Model: Kriging (Gaussian Process)");
  }

  // 13. Layer 2.
  auto noise_it = variance_cache.find(key);
  // Layer 2 is keyed by the model alone. PoIs, slices and bandwidth_ratio are not in the key, so
  // bandwidth_ratio takes effect only on a miss.
  if (noise_it == variance_cache.end()) {
    console::print("2. Fitting Variance Model & Inferring Distribution (Cache Miss)...");
    auto variance = pod::fit_variance_model(X, y, model, {.bandwidth_ratio = options.bandwidth_ratio});
    NoiseRecord record;
    // The distribution is inferred before the next line moves the residuals out of variance.
    record.dist_info = pod::infer_best_distribution(variance.residuals, X, variance.bandwidth);
    record.residuals = std::move(variance.residuals);
    record.bandwidth = variance.bandwidth;
    console::print("-> Calculating Total-Order Sobol Indices...");
    record.sobol_indices = pod::calculate_sobol_indices(model, inputs, clean_data);
    // emplace returns the new entry, so noise_it is valid on both branches.
    noise_it = variance_cache.emplace(key, std::move(record)).first;
  } else {
    console::print("2. Loading Variance Model, Distribution & Sobol from cache (Cache Hit)...");
  }
  // The leave-one-out residuals and distribution are added to the record once per model, on the
  // first analysis that asks for them, even if the record already existed.
  if (without_own && !noise_it->second.dist_info_without_own) {
    // Residuals are smaller than the errors by the fit's leverage, most
    // where the mean bends to its rows: brought back to the errors' scale
    // before the noise model and the distribution see them.
    NoiseRecord& record = noise_it->second;
    record.leverage = pod::leverage_of(model, X);
    record.residuals_without_own = record.residuals.cwiseProduct(record.leverage->factors());
    record.dist_info_without_own = pod::infer_best_distribution(*record.residuals_without_own, X, record.bandwidth,
                                                                pod::ResidualScaling::WithoutOwn);
  }
  // This is a copy, so swapping in the bound's residuals below leaves the cache record unchanged.
  NoiseRecord noise = noise_it->second;
  // The rest of the analysis uses one noise model: the bound's.
  if (without_own) {
    noise.residuals = *noise.residuals_without_own;
    noise.dist_info = *noise.dist_info_without_own;
  }

  // 14.
  console::print(fmt::format("   -> Smoothing Bandwidth: {:.4f}", noise.bandwidth));
  // Both branches print the distribution the rest of the analysis uses.
  if (without_own) {
    console::print(fmt::format("   -> Selected Distribution: {} (residuals scaled without their own weight)",
                               noise.dist_info.name));
  } else {
    console::print(fmt::format("   -> Selected Distribution: {}", noise.dist_info.name));
  }

  // 15. Keys.
  SpectrumKey spectrum_key{key, poi_cols, nuisance_cols, {}, without_own};
  // The slice values are part of the key, so changing one slice misses layers 3 and 4.
  for (const auto& [name, value] : final_slices) spectrum_key.slices.emplace(name, value);
  // The curve key is the spectrum key plus the threshold.
  const CurveKey curve_key{spectrum_key, threshold};

  // 16. Grid.
  std::vector<Eigen::VectorXd> poi_grids;
  const Eigen::Index per_poi = poi_cols.size() == 1 ? kGridPoints1D : kGridPoints2D;
  for (const auto& name : poi_cols) {
    // Each PoI axis spans that column's minimum to maximum in the clean data.
    const auto s = clean_data.describe(name);
    poi_grids.push_back(linspace(s.min, s.max, per_poi));
  }
  Eigen::MatrixXd X_eval;
  if (poi_grids.size() == 1) {
    X_eval = poi_grids[0];
  } else {
    // Row i * per_poi + j holds (grid0[i], grid1[j]), so the first PoI varies slowest. For
    // example, row 31 is (grid0[1], grid1[1]).
    X_eval.resize(per_poi * per_poi, 2);
    for (Eigen::Index i = 0; i < per_poi; ++i) {
      for (Eigen::Index j = 0; j < per_poi; ++j) {
        X_eval(i * per_poi + j, 0) = poi_grids[0](i);
        X_eval(i * per_poi + j, 1) = poi_grids[1](j);
      }
    }
  }

  // 17. Nuisance ranges.
  integration::NuisanceRanges nuisance_ranges;
  for (const auto& name : nuisance_cols) {
    const auto s = clean_data.describe(name);
    // Nuisances are integrated over their full data range.
    nuisance_ranges.insert_or_assign(name, {s.min, s.max});
  }
  // Slices are inserted after the nuisances as zero-width ranges. The duplicate check means no
  // name is both.
  for (const auto& [name, value] : final_slices) nuisance_ranges.insert_or_assign(name, {value, value});

  // 18. Curve.
  PodCurves curves;
  double a90_95 = kNaN;
  double a90_95_calibrated = kNaN, calibrated_level = kNaN, calibrated_factor = kNaN;
  std::optional<pod::CoverageReport> calibration;
  auto spectrum_it = threshold_spectrum_cache.find(spectrum_key);
  // Layer 4 is used only without a bootstrap, since the spectrum holds no bands. Each grid row's
  // PoD is interpolated across the cached thresholds, and values beyond them are clamped.
  if (spectrum_it != threshold_spectrum_cache.end() && options.n_boot == 0) {
    console::print("3. Interpolating PoD Curve from Threshold Spectrum (Layer 4 Hit)...");
    const SpectrumRecord& spectrum = spectrum_it->second;
    curves.pod.resize(spectrum.pod_matrix.rows());
    for (Eigen::Index i = 0; i < spectrum.pod_matrix.rows(); ++i) {
      curves.pod(i) = interpolate_clamped(spectrum.thresholds, spectrum.pod_matrix.row(i), threshold);
    }
    curves.mean_response = spectrum.mean_curve;
    // Without a bootstrap, a90_95 here is the 0.9 crossing of the curve itself.
    a90_95 = reliability_point_1d(X_eval, curves.pod);
  } else if (auto curve_it = pod_curves_cache.find(curve_key); curve_it != pod_curves_cache.end()) {
    console::print("3. Loading PoD Curve from Individual Cache (Layer 3 Hit)...");
    curves.pod = curve_it->second.pod_curve;
    curves.mean_response = curve_it->second.mean_curve;
    a90_95 = curve_it->second.a90_95;
  } else {
    // On a miss, the curve is stored under curve_key. compute_pod_spectrum later reads that
    // record.
    console::print("3. Integrating PoD Curve from Scratch (Cache Miss)...");
    auto curve = integration::compute_multi_dim_pod(X_eval, nuisance_ranges, model, X, noise.residuals,
                                                    noise.bandwidth, noise.dist_info, threshold,
                                                    {.feature_names = inputs, .poi_names = poi_cols});
    curves.pod = std::move(curve.pod);
    curves.mean_response = std::move(curve.mean);
    a90_95 = reliability_point_1d(X_eval, curves.pod);
    pod_curves_cache.emplace(curve_key,
                             CurveRecord{X_eval, poi_grids, nuisance_ranges, curves.pod, curves.mean_response, a90_95});
  }

  // 19. Bootstrap.
  if (options.n_boot > 0) {
    int cores = 1;
    // -1 means all cores but one, with at least one. Another value is shown as given, and unset
    // shows 1. This count only feeds the message; n_jobs itself goes to the bootstrap.
    if (options.n_jobs && *options.n_jobs == -1) {
      cores = std::max(1, processor_cores() - 1);
    } else if (options.n_jobs) {
      cores = *options.n_jobs;
    }
    console::print(fmt::format("4. Running Bootstrap ({} iterations on {} cores)...", options.n_boot, cores));
    // The flush puts the message before the bootstrap's progress output.
    std::cout.flush();
    // Without a callback the bootstrap reports on stderr; a quiet analysis
    // gives it one that says nothing.
    pod::ProgressCallback progress = options.progress;
    // A caller's callback is kept even in a quiet analysis.
    if (!progress && !options.verbose) progress = [](std::size_t, std::size_t) {};
    const pod::BootstrapOptions boot_options{.n_boot = options.n_boot,
                                             .nuisance_ranges = nuisance_ranges,
                                             .n_jobs = options.n_jobs,
                                             .feature_names = inputs,
                                             .poi_names = poi_cols,
                                             .progress = progress,
                                             .cancel = options.cancel,
                                             .seed = options.seed,
                                             .leverage = without_own ? *noise.leverage : pod::Leverage{}};
    // With two PoIs, "calibrated" runs the plain bootstrap and no calibration.
    const bool calibrate = options.bound == "calibrated" && poi_cols.size() == 1;
    pod::PodBounds bounds;
    Eigen::MatrixXd boot_curves;
    if (!calibrate) {
      bounds = pod::bootstrap_pod_ci(X, y, X_eval, threshold, *model.model_type_, *model.model_params_,
                                     noise.bandwidth, noise.dist_info, boot_options);
    } else {
      // The same bootstrap, keeping its curves for the calibrated band.
      boot_curves = pod::bootstrap_pod_curves(X, y, X_eval, threshold, *model.model_type_, *model.model_params_,
                                              noise.bandwidth, noise.dist_info, boot_options);
      // The 2.5th and 97.5th percentiles bound a central 95% band across the bootstrap curves.
      bounds.lower = pod::curve_percentile(boot_curves, 2.5);
      bounds.upper = pod::curve_percentile(boot_curves, 97.5);
    }
    if (poi_cols.size() == 1) {
      // a90/95 is the 0.9 crossing of the lower band, replacing the value set in step 18.
      a90_95 = reliability_point_1d(X_eval, bounds.lower);
      console::print(fmt::format("   -> a90/95 Reliability Index: {}", format_number(a90_95, ".3f")));
    }
    if (calibrate) {
      console::print(fmt::format("5. Calibrating the a90/95 bound ({} synthetic studies of {} iterations)...",
                                 options.calibration_studies, options.n_boot));
      std::cout.flush();
      // Only the fields that coverage_model_of reads are filled.
      PodResults fitted;
      fitted.X = X;
      fitted.X_eval = X_eval;
      fitted.threshold = threshold;
      fitted.mean_model = model;
      fitted.residuals = noise.residuals;
      fitted.bandwidth = noise.bandwidth;
      fitted.dist_info = noise.dist_info;
      fitted.poi_cols = poi_cols;
      calibration = pod::check_coverage(coverage_model_of(fitted, inputs, nuisance_ranges),
                                        {.n_studies = options.calibration_studies,
                                         .n_boot = options.n_boot,
                                         .seed = options.calibration_seed,
                                         .n_jobs = options.n_jobs,
                                         .factors = pod::kCalibrationFactors,
                                         .progress = progress,
                                         .cancel = options.cancel});
      // The chosen widening factor gives both the calibrated level and the widened lower band.
      const pod::CalibratedLevel chosen = pod::choose_calibrated_level(*calibration);
      calibrated_level = chosen.level;
      calibrated_factor = chosen.factor;
      a90_95_calibrated = reliability_point_1d(X_eval, pod::widened_lower_band(boot_curves, chosen.factor));
      console::print(fmt::format("   -> Coverage of the a90/95 bound: {} (95% interval {} to {})",
                                 format_number(calibration->coverage, ".3f"),
                                 format_number(calibration->interval.lower, ".3f"),
                                 format_number(calibration->interval.upper, ".3f")));
      // When no factor reaches 95%, the widest factor is still applied and its coverage is
      // reported.
      if (!chosen.reached) {
        console::print(fmt::format("   -> No widening reaches 95% coverage; the widest (x{}) covers {}",
                                   format_number(chosen.factor, "g"), format_number(chosen.coverage, ".3f")));
      }
      console::print(fmt::format("   -> Calibrated a90/95: {} (lower band widened x{}, level {}%)",
                                 format_number(a90_95_calibrated, ".3f"), format_number(chosen.factor, "g"),
                                 format_number(chosen.level, ".3g")));
    }
    // The bands are moved only after the calibration, which uses boot_curves, not bounds.
    curves.ci_lower = std::move(bounds.lower);
    curves.ci_upper = std::move(bounds.upper);
  } else {
    console::print("4. Skipping Bootstrap (n_boot=0)...");
    std::cout.flush();
  }
  // Two-PoI analyses have no single crossing, so a90_95 is NaN whatever happened above.
  if (poi_cols.size() != 1) a90_95 = kNaN;

  // 20. Result.
  PodResults results;
  results.poi_cols = poi_cols;
  results.nuisance_cols = nuisance_cols;
  results.slice_values = final_slices;
  results.threshold = threshold;
  results.n_boot = options.n_boot;
  results.bound = options.bound;
  results.a90_95 = a90_95;
  // a50 and a90 come from the central curve, not from a band, and are NaN for two PoIs.
  results.a50 = reliability_point_1d(X_eval, curves.pod, 0.5);
  results.a90 = reliability_point_1d(X_eval, curves.pod, kTargetPod);
  results.a90_95_calibrated = a90_95_calibrated;
  results.calibrated_level = calibrated_level;
  results.calibrated_factor = calibrated_factor;
  results.calibration = std::move(calibration);
  results.X = X;
  results.y = y;
  results.X_eval = std::move(X_eval);
  results.poi_grids = std::move(poi_grids);
  results.mean_model = model;
  results.equation = std::move(equation);
  results.bandwidth = noise.bandwidth;
  results.residuals = noise.residuals;
  results.dist_info = noise.dist_info;
  results.sobol_indices = noise.sobol_indices;
  results.curves = std::move(curves);
  results.seed = options.seed;
  results.model_override = options.model_override;
  results.force_degree = options.force_degree;
  results.calibration_studies = options.calibration_studies;
  results.calibration_seed = options.calibration_seed;
  // Stored for check_coverage and update_slice, which replay this analysis.
  pod_results = results;
  console::print("--- Analysis Complete ---");
  return results;
}

pod::CoverageReport SimulationStudy::check_coverage(const pod::CoverageOptions& options) const {
  // Requires a previous pod call on this study.
  if (!pod_results) throw InvalidArgument("No PoD analysis to check: run pod first.");
  const PodResults& r = *pod_results;
  if (r.poi_cols.size() != 1) {
    throw InvalidArgument("The coverage check needs an analysis of one Parameter of Interest.");
  }
  // The analysis' nuisance ranges: nuisances over their data range, then
  // every other input held at its slice value.
  integration::NuisanceRanges ranges;
  for (const auto& name : r.nuisance_cols) {
    // X's columns follow inputs, so a nuisance's index in inputs is its column in X. Its range is
    // then read from the analysed rows.
    const auto col = std::find(inputs.begin(), inputs.end(), name) - inputs.begin();
    ranges.insert_or_assign(name, {r.X.col(col).minCoeff(), r.X.col(col).maxCoeff()});
  }
  // Slices become zero-width ranges, as in pod.
  for (const auto& [name, value] : r.slice_values) ranges.insert_or_assign(name, {value, value});
  // The synthetic studies are analysed as this one was.
  pod::CoverageOptions checked = options;
  // A leave-one-out analysis is checked with the same leverage-scaled residuals.
  if (r.bound == "leave-one-out") {
    checked.scaling = pod::ResidualScaling::WithoutOwn;
    checked.leverage = true;
  }
  return pod::check_coverage(coverage_model_of(r, inputs, ranges), checked);
}

pod::ModelKey SimulationStudy::select_model_key(const std::string& model_override,
                                                std::optional<int> force_degree) const {
  // An explicit degree must already be in layer 1; nothing is fitted here.
  if (model_override == "polynomial" && force_degree) {
    const auto key = pod::ModelKey::polynomial(*force_degree);
    if (!models_cache.contains(key)) {
      throw InvalidArgument(
          fmt::format("Polynomial degree {} was requested, but it is not available in the cache.", *force_degree));
    }
    return key;
  }
  // Without a degree, the polynomial with the lowest CV score wins, and on a tie the first one met
  // is kept.
  if (model_override == "polynomial") {
    std::optional<pod::ModelKey> best;
    double best_score = std::numeric_limits<double>::infinity();
    for (const auto& [k, score] : cv_scores_cache) {
      if (k.is_polynomial() && (!best || score < best_score)) {
        best = k;
        best_score = score;
      }
    }
    if (!best) throw InvalidArgument("No polynomial model is available in the cache.");
    return *best;
  }
  if (model_override == "kriging") {
    const auto key = pod::ModelKey::kriging();
    if (!models_cache.contains(key)) {
      throw InvalidArgument(
          "Kriging model was requested but is not available in the cache. This usually occurs if your dataset exceeds "
          "1,000 samples, as Kriging evaluation is automatically skipped to prevent timeouts.");
    }
    return key;
  }
  // With no override, the cross-validation winner recorded at fit time is used.
  if (!cv_winner_key) throw InvalidArgument("No cross-validation winner is available.");
  return *cv_winner_key;
}

std::optional<PodResults> SimulationStudy::update_slice(const OrderedMap<std::string, Cell>& slice_values) {
  // Without a previous analysis there is nothing to re-slice.
  if (!pod_results) return std::nullopt;
  const PodResults previous = *pod_results;
  // The new slice values replace all the old ones. Inputs not named here fall back to their
  // medians. n_boot 0 lets layer 4 serve the curve when it is cached.
  PodOptions options{.nuisance_cols = previous.nuisance_cols, .slice_values = slice_values, .n_boot = 0};
  // The same error distribution as before (a calibration needs a bootstrap).
  if (previous.bound == "leave-one-out") options.bound = previous.bound;
  // The previous model is pinned, so the new slice cannot pick a different CV winner.
  if (previous.mean_model.model_type_ == pod::kPolynomial && previous.mean_model.model_params_) {
    options.model_override = "polynomial";
    options.force_degree = std::get<int>(*previous.mean_model.model_params_);
  } else {
    options.model_override = "kriging";
  }
  return pod(previous.poi_cols, previous.threshold, options);
}

// ---------------------------------------------------------------------------
// compute_pod_spectrum

SpectrumRecord SimulationStudy::compute_pod_spectrum(const std::vector<std::string>& poi_cols,
                                                     const SpectrumOptions& options) {
  console::print("--- Initiating Threshold Spectrum Generation ---");
  // The median threshold is read from the clean data, so validate first when
  // nothing has been validated yet.
  if (clean_data.empty()) {
    _validate();
    if (clean_data.empty()) throw InvalidArgument("Cannot run PoD analysis: No valid data available.");
  }
  // The median outcome is the threshold of the priming analysis below.
  const double median_threshold = stats::median(clean_data.numbers(outcome));

  // A pod call without a bootstrap fills layers 1 to 3 for this configuration and stores the curve
  // at the median threshold.
  const PodResults pre = pod(poi_cols, median_threshold,
                             {.nuisance_cols = options.nuisance_cols,
                              .slice_values = options.slice_values,
                              .bandwidth_ratio = options.bandwidth_ratio,
                              .n_boot = 0,
                              .model_override = options.model_override,
                              .force_degree = options.force_degree});

  // The key is rebuilt the same way pod selected it, so the lookups below find pod's entries.
  const pod::ModelKey key = pre.mean_model.model_type_ == pod::kPolynomial && pre.mean_model.polynomial()
                                ? pod::ModelKey::polynomial(pre.mean_model.polynomial()->degree)
                                : pod::ModelKey::kriging();
  SpectrumKey spectrum_key{key, pre.poi_cols, pre.nuisance_cols, {}, pre.bound == "leave-one-out"};
  for (const auto& [name, value] : pre.slice_values) spectrum_key.slices.emplace(name, value);
  const CurveKey curve_key{spectrum_key, median_threshold};

  // A cached spectrum is returned as a copy, and no integration runs.
  if (auto it = threshold_spectrum_cache.find(spectrum_key); it != threshold_spectrum_cache.end()) {
    console::print("4. Threshold Spectrum already cached (Layer 4 Hit).");
    return it->second;
  }
  console::print(fmt::format("4. Computing PoD Spectrum for {} thresholds (Layer 4 Cache Miss)...",
                             options.n_threshold_points));
  // The count is checked after the miss message, but before any work.
  if (options.n_threshold_points < 1) {
    throw InvalidArgument(fmt::format("n_threshold_points must be at least 1, got {}", options.n_threshold_points));
  }
  const auto outcome_stats = clean_data.describe(outcome);
  SpectrumRecord record;
  // The thresholds span the outcome's range in the clean data, both ends included.
  record.thresholds = linspace(outcome_stats.min, outcome_stats.max, options.n_threshold_points);

  // pod reaches its layer-4 branch only when this spectrum is cached, which returned above. So pod
  // took layer 3 or a miss, and both leave curve_key in the cache.
  const CurveRecord& curve = pod_curves_cache.at(curve_key);
  const std::vector<double> thresholds(record.thresholds.data(), record.thresholds.data() + record.thresholds.size());
  // A single integration covers all thresholds. pod_matrix has one row per grid point and one
  // column per threshold, which is how pod interpolates row(i).
  auto spectrum = integration::compute_multi_dim_pod(curve.X_eval, curve.nuisance_ranges, pre.mean_model, pre.X,
                                                     pre.residuals, pre.bandwidth, pre.dist_info, thresholds,
                                                     {.feature_names = inputs, .poi_names = pre.poi_cols});
  record.pod_matrix = std::move(spectrum.pod);
  record.mean_curve = std::move(spectrum.mean);
  threshold_spectrum_cache.emplace(spectrum_key, record);
  console::print("--- Spectrum Generation Complete ---");
  return record;
}

SpectrumRecord SimulationStudy::compute_pod_spectrum(const std::string& poi_col, const SpectrumOptions& options) {
  return compute_pod_spectrum(std::vector<std::string>{poi_col}, options);
}

// ---------------------------------------------------------------------------
// estimate_compute_time

double SimulationStudy::estimate_compute_time(const std::string& model_type, int n_boot, int n_nuisances,
                                              std::optional<int> n_jobs, int cores_available) const {
  // A non-positive count uses the detected cores.
  if (cores_available <= 0) cores_available = processor_cores();
  // The estimate uses raw rows until validation has produced clean data.
  const auto n = static_cast<double>(clean_data.empty() ? data.n_rows() : clean_data.n_rows());
  if (n == 0) return 0.0;
  std::string lowered = model_type;
  // The model name matches case-insensitively.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool kriging = lowered == "kriging";

  // t_poly grows linearly and t_kriging cubically. For n = 1000, t_poly = 0.01 and t_kriging = 2^3
  // x 1.5 = 12.
  const double t_poly = 0.001 * (n / 100.0);
  const double t_kriging = std::pow(n / 500.0, 3) * 1.5;
  double t_fit = 0.0;
  if (n_boot <= 0 && models_cache.empty()) {
    // A first fit with no bootstrap counts all candidates, and Kriging is left out above 1000
    // rows. For n = 500: 100 x 0.005 + 12 x 1.5 + 2 = 20.5.
    t_fit = n > 1000 ? 100 * t_poly + 2.0 : 100 * t_poly + 12 * t_kriging + 2.0;
  } else {
    t_fit = kriging ? t_kriging : t_poly;
  }
  // Per-run integration time, larger with nuisances to integrate and with Kriging.
  const double t_int = n_nuisances > 0 ? (kriging ? 0.6 : 0.08) : (kriging ? 0.02 : 0.002);

  int cores = 1;
  if (n_jobs && *n_jobs == -1) {
    cores = std::max(1, cores_available - 1);
  } else if (n_jobs) {
    // Unlike pod's message, an explicit count is raised to at least 1.
    cores = std::max(1, *n_jobs);
  }
  // A negative count runs no bootstrap (as in `pod`), so it estimates as 0.
  if (n_boot <= 0) return t_fit + t_int + 0.5;
  // Example: n = 1000, polynomial, no nuisances, n_boot 100 and 4 cores give (0.01 + 0.002) x 100
  // / 4 + 0.5 = 0.8.
  return (t_fit + t_int) * n_boot / cores + 0.5;
}

}  // namespace tessaron
