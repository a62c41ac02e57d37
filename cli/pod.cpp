// `tessaron pod`: the PoD analysis of a CSV of simulation runs.
//
//   tessaron pod runs.csv --outcome Signal --poi Length [--poi Angle]
//       [--nuisance Angle ...] [--slice Roughness=0.5 ...] [--threshold 6.5]
//       [--model auto|polynomial|kriging] [--degree 3] [--nboot 1000]
//       [--jobs -1] [--json result.json] [--curve-csv curve.csv]
//       [--save-plots results/run1] [--bound bootstrap|calibrated|leave-one-out]
//       [--calibration-studies 200] [--check-coverage 200] [--seed 42]
//       [--save study.tessaron] [--diagnose [--max-gap-ratio 0.2 ...]]
//       [--report report.pdf [--paper letter]
//       [--name NAME] [--unit Signal=dB ...]]
//   tessaron pod --project study.tessaron --poi Length ...
//
// --diagnose runs the sufficiency diagnostics before the analysis.
// --project reads a saved study (its data, columns and fitted models) in
// place of the CSV; --save writes the study with its results to a project
// file (tessaron show reads it back); --report writes the qualification
// report (PDF) of the analysis, with the coverage check when one ran.
// Prints the library's progress lines, then a short summary. Without
// --threshold the detection threshold is the median of the clean outcome.
// --check-coverage R then simulates R studies from the fitted analysis and
// reports how often their a90/95 point lies at or above its a90.
// Exit status 0 on success, 2 for unusable data or arguments.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/report_options.hpp"
#include "cli/reports.hpp"
#include "cli/study_options.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/base/statistics.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron::cli {
namespace {

// Options of one pod run, bound to CLI11 options through the shared pointer made at registration
// and read once by run_pod; the optional fields stay empty when their flag is absent, so run_pod
// can tell a given value from a default.
struct PodArgs {
  StudyArgs study;
  std::vector<std::string> pois;
  std::vector<std::string> nuisances;
  std::vector<std::string> slices;  // NAME=VALUE
  std::optional<double> threshold;
  std::string model = "auto";
  // Passed unchanged to the library as PodOptions::force_degree.
  std::optional<int> degree;
  // Any value not above 0 makes the coverage check use kCheckIterationsWithoutBootstrap iterations
  // per study instead.
  int n_boot = 1000;
  // The same worker count goes to both the analysis and the coverage check.
  std::optional<int> jobs;
  std::string json_path;
  std::string curve_path;
  std::string plots_prefix;
  // One of the three values allowed by IsMember; "calibrated" also installs the two-phase progress
  // printer, and "leave-one-out" adds a note to the summary's distribution line.
  std::string bound = "bootstrap";
  int calibration_studies = 200;
  // CLI11 applies no range check to this option; run_pod rejects values below 1 before the
  // analysis starts.
  std::optional<int> check_studies;
  std::optional<std::uint64_t> seed;  // absent: unseeded bootstrap, checks seeded with 42
  std::string save_path;              // --save: the project file to write
  bool diagnose = false;              // --diagnose: the sufficiency diagnostics first
  std::string report_path;            // --report: the PDF to write
  ReportArgs report;
};

// Bootstrap iterations of each synthetic study when the analysis ran none.
constexpr int kCheckIterationsWithoutBootstrap = 200;
// Seed of the coverage check and the calibration when --seed is not given.
constexpr std::uint64_t kDefaultCheckSeed = 42;

// Copies the Eigen vector into a std::vector<double> so that nlohmann writes it as a plain JSON
// array.
nlohmann::json vector_json(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// Row by row, so a 3x2 matrix becomes three inner arrays of two numbers; each row is copied into a
// RowVectorXd first, which gives contiguous data whatever the matrix's storage order.
nlohmann::json matrix_json(const Eigen::MatrixXd& m) {
  nlohmann::json rows = nlohmann::json::array();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    const Eigen::RowVectorXd row = m.row(i);
    rows.push_back(std::vector<double>(row.data(), row.data() + row.size()));
  }
  return rows;
}

// A key without a degree writes "degree" as null; the label comes from the key itself.
nlohmann::json key_json(const pod::ModelKey& key) {
  return {{"family", key.family}, {"degree", key.degree ? nlohmann::json(*key.degree) : nlohmann::json(nullptr)},
          {"label", key.label()}};
}

// Keeps MeanModel's trailing-underscore field names; model_params_ becomes null, the held int
// degree, or, for any other held type, the three kriging kernel values.
nlohmann::json model_json(const pod::MeanModel& model) {
  nlohmann::json j;
  j["model_type_"] = model.model_type_ ? nlohmann::json(*model.model_type_) : nlohmann::json(nullptr);
  if (!model.model_params_) {
    j["model_params_"] = nullptr;
  } else if (const int* degree = std::get_if<int>(&*model.model_params_)) {
    j["model_params_"] = *degree;
  } else {
    const auto& kernel = std::get<pod::KrigingKernel>(*model.model_params_);
    j["model_params_"] = {
        {"constant", kernel.constant}, {"length_scale", kernel.length_scale}, {"noise_ratio", kernel.noise_ratio}};
  }
  // Unlike the other optional fields, cv_scores_ is always an array, empty when the model holds no
  // scores, with one object per key carrying its cv_mse.
  nlohmann::json scores = nlohmann::json::array();
  if (model.cv_scores_) {
    for (const auto& [key, score] : *model.cv_scores_) {
      auto entry = key_json(key);
      entry["cv_mse"] = score;
      scores.push_back(entry);
    }
  }
  j["cv_scores_"] = scores;
  j["cv_winner_"] = model.cv_winner_ ? key_json(*model.cv_winner_) : nlohmann::json(nullptr);
  j["forced_model_"] = model.forced_model_ ? nlohmann::json(*model.forced_model_) : nlohmann::json(nullptr);
  return j;
}

// A two-element array, lower then upper.
nlohmann::json interval_json(const pod::BinomialInterval& i) { return {i.lower, i.upper}; }

// The two medians are tested with isfinite and written as null when not finite; the other doubles
// go in as they are.
nlohmann::json coverage_json(const pod::CoverageReport& c) {
  nlohmann::json levels = nlohmann::json::array();
  // Each entry of c.levels keeps its widening factor, level, covered count, coverage and interval.
  for (const auto& l : c.levels) {
    levels.push_back({{"factor", l.factor}, {"level", l.level}, {"n_covered", l.n_covered}, {"coverage", l.coverage},
                      {"interval", interval_json(l.interval)}});
  }
  return {{"n_studies", c.n_studies},
          {"n_boot", c.n_boot},
          {"true_a90", c.true_a90},
          {"n_covered", c.n_covered},
          {"n_not_reached", c.n_not_reached},
          {"coverage", c.coverage},
          {"interval", interval_json(c.interval)},
          {"median_margin", std::isfinite(c.median_margin) ? nlohmann::json(c.median_margin) : nlohmann::json(nullptr)},
          {"median_bias", std::isfinite(c.median_bias) ? nlohmann::json(c.median_bias) : nlohmann::json(nullptr)},
          {"seconds", c.seconds},
          {"a90_95", c.a90_95},
          {"a90", c.a90},
          {"levels", levels}};
}

// Every field of the record, in its order; NaN becomes null.
nlohmann::json results_json(const PodResults& r) {
  nlohmann::json j = nlohmann::json::object();
  j["poi_cols"] = r.poi_cols;
  j["nuisance_cols"] = r.nuisance_cols;
  nlohmann::json slices = nlohmann::json::object();
  for (const auto& [name, value] : r.slice_values) slices[name] = value;
  j["slice_values"] = slices;
  j["threshold"] = r.threshold;
  j["n_boot"] = r.n_boot;
  j["bound"] = r.bound;
  j["a90_95"] = r.a90_95;
  j["a50"] = r.a50;
  j["a90"] = r.a90;
  j["a90_95_calibrated"] = r.a90_95_calibrated;
  j["calibrated_level"] = r.calibrated_level;
  j["calibrated_factor"] = r.calibrated_factor;
  // Null when the result holds no calibration report.
  j["calibration"] = r.calibration ? coverage_json(*r.calibration) : nlohmann::json(nullptr);
  j["X"] = matrix_json(r.X);
  j["y"] = vector_json(r.y);
  j["X_eval"] = matrix_json(r.X_eval);
  nlohmann::json grids = nlohmann::json::array();
  for (const auto& g : r.poi_grids) grids.push_back(vector_json(g));
  j["poi_grids"] = grids;
  j["mean_model"] = model_json(r.mean_model);
  j["equation"] = r.equation;
  j["bandwidth"] = r.bandwidth;
  j["residuals"] = vector_json(r.residuals);
  j["dist_info"] = {{"name", r.dist_info.name}, {"params", r.dist_info.params}};
  // Null when the result holds no Sobol indices; otherwise an object from input name to index.
  if (r.sobol_indices) {
    nlohmann::json sobol = nlohmann::json::object();
    for (const auto& [name, value] : *r.sobol_indices) sobol[name] = value;
    j["sobol_indices"] = sobol;
  } else {
    j["sobol_indices"] = nullptr;
  }
  j["curves"] = {{"mean_response", vector_json(r.curves.mean_response)},
                 {"pod", vector_json(r.curves.pod)},
                 {"ci_lower", r.curves.ci_lower ? vector_json(*r.curves.ci_lower) : nlohmann::json(nullptr)},
                 {"ci_upper", r.curves.ci_upper ? vector_json(*r.curves.ci_upper) : nlohmann::json(nullptr)}};
  // The model's cross-validation fields are repeated at the top level, copied from the mean_model
  // entry just built, so both places always hold the same values.
  j["cv_scores_"] = j["mean_model"]["cv_scores_"];
  j["cv_winner_"] = j["mean_model"]["cv_winner_"];
  return j;
}

// One row per evaluation point: each POI column is the matching column k of X_eval, then the four
// curve columns; an absent confidence bound is set from Cell::missing() rather than left out, so
// the file carries all four curve columns with or without bounds.
DataTable curve_table(const PodResults& r) {
  DataTable t;
  for (std::size_t k = 0; k < r.poi_cols.size(); ++k) {
    const Eigen::VectorXd col = r.X_eval.col(static_cast<Eigen::Index>(k));
    t.set_column(r.poi_cols[k], std::vector<double>(col.data(), col.data() + col.size()));
  }
  auto add = [&](const std::string& name, const std::optional<Eigen::VectorXd>& v) {
    if (v) {
      t.set_column(name, std::vector<double>(v->data(), v->data() + v->size()));
    } else {
      t.set_column(name, Cell::missing());
    }
  };
  add("pod", r.curves.pod);
  add("mean_response", r.curves.mean_response);
  add("ci_lower", r.curves.ci_lower);
  add("ci_upper", r.curves.ci_upper);
  return t;
}

// Builds the text printed after the analysis; pod_summary exposes it to other code.
std::string summary(const PodResults& r) {
  const auto& m = r.mean_model;
  std::string out = "\nSummary\n";
  // A polynomial key shows its degree, for example "Polynomial (degree 3)"; any other key is named
  // Kriging.
  const std::string selected = m.key().is_polynomial() ? fmt::format("Polynomial (degree {})", *m.key().degree)
                                                       : std::string("Kriging (Gaussian Process)");
  // The cross-validation winner is named only when the model was forced and a winner exists, so a
  // forced choice shows what cross-validation would have picked; forced_model_ counts as false
  // when unset.
  out += fmt::format("  Selected model : {}{}\n", selected,
                     m.forced_model_.value_or(false) && m.cv_winner_
                         ? fmt::format(" (cross-validation winner: {})", m.cv_winner_->label())
                         : std::string());
  out += fmt::format("  Equation       : {}\n", r.equation);
  std::vector<std::string> params;
  // Each parameter has four significant digits, so 0.123456 prints as 0.1235.
  for (double p : r.dist_info.params) params.push_back(format_number(p, ".4g"));
  out += fmt::format("  Distribution   : {} ({}){}\n", r.dist_info.name, fmt::join(params, ", "),
                     r.bound == "leave-one-out" ? ", residuals scaled without their own weight" : "");
  out += fmt::format("  Bandwidth      : {:.4f}\n", r.bandwidth);
  if (r.sobol_indices) {
    std::vector<std::string> parts;
    for (const auto& [name, value] : *r.sobol_indices) parts.push_back(fmt::format("{} {:.3f}", name, value));
    out += fmt::format("  Sobol indices  : {}\n", fmt::join(parts, ", "));
  }
  // The a90/95 line appears only for a single POI, and is labelled a90 when the curves carry no
  // lower bound.
  if (r.poi_cols.size() == 1) {
    const bool bounds = r.curves.ci_lower.has_value();
    out += fmt::format("  {:<15}: {}\n", bounds ? "a90/95" : "a90", format_number(r.a90_95, ".4g"));
  }
  // Shown only when a calibration report exists, with the widening factor, the level reached and
  // how many synthetic studies the plain bootstrap band covered.
  if (r.calibration) {
    out += fmt::format("  {:<15}: {} (lower band widened x{}, level {}%; the bootstrap's band covers in {} of {} studies)\n",
                       "a90/95 calib.", format_number(r.a90_95_calibrated, ".4g"), format_number(r.calibrated_factor, "g"),
                       format_number(r.calibrated_level, ".3g"), r.calibration->n_covered, r.calibration->n_studies);
  }
  return out;
}

// Formats a coverage report for standard output: the fitted a90, the covered count with its
// interval, the medians and the time, then a verdict.
std::string coverage_summary(const pod::CoverageReport& c) {
  std::string out = fmt::format("\nCoverage check ({} synthetic studies from the fitted analysis, {} bootstrap iterations each)\n",
                                c.n_studies, c.n_boot);
  out += fmt::format("  {:<22}: {}\n", "a90 of the fitted PoD", format_number(c.true_a90, ".4g"));
  out += fmt::format("  {:<22}: {} of {} studies = {} (95% interval {} to {})\n", "a90/95 at or above it",
                     c.n_covered, c.n_studies, format_number(c.coverage, ".3f"), format_number(c.interval.lower, ".3f"),
                     format_number(c.interval.upper, ".3f"));
  // The line on bounds that never reach 0.9 appears only when there are such studies.
  if (c.n_not_reached > 0) {
    out += fmt::format("  {:<22}: {} (counted as covered)\n", "bound never reaching 0.9", c.n_not_reached);
  }
  out += fmt::format("  {:<22}: {}\n", "median a90/95 - a90", format_number(c.median_margin, ".4g"));
  out += fmt::format("  {:<22}: {}\n", "median a90 est. - a90", format_number(c.median_bias, ".4g"));
  out += fmt::format("  {:<22}: {} s\n", "time", format_number(c.seconds, ".1f"));
  // The verdict looks only at the interval's upper end: when even that lies below kNominalCoverage
  // the tool advises another --bound, otherwise it reports the nominal coverage as consistent with
  // the result.
  out += c.interval.upper < pod::kNominalCoverage
             ? "  The a90/95 covers the a90 less often than the promised 95%: consider --bound leave-one-out or "
               "--bound calibrated.\n"
             : "  The promised 95% lies within the interval of the coverage found.\n";
  return out;
}

// Progress of the coverage check on stderr, as the bootstrap reports its own.
pod::ProgressCallback stderr_progress(const char* what) {
  // Prints about ten lines per run: with total 200, every is 20, so done 20, 40, ... 200 print;
  // with total 25, every is 2, and done == total still prints 25; with total 5, every is max(1, 0)
  // = 1 and each step prints. The captured pointer must outlive the callback, and both callers
  // pass string literals.
  return [what](std::size_t done, std::size_t total) {
    const std::size_t every = std::max<std::size_t>(1, total / 10);
    if (done % every == 0 || done == total) std::cerr << fmt::format("{} progress: {}/{}\n", what, done, total) << std::flush;
  };
}

int run_pod(const PodArgs& args) {
  // Report flags are checked before the analysis, which may take long.
  const std::string project_file = !args.save_path.empty() ? args.save_path : args.study.project_path;
  const std::string default_name = file_stem(!project_file.empty() ? project_file : args.study.data_path);
  std::optional<report::ReportOptions> report_opts;
  if (!args.report_path.empty()) report_opts = report_options(args.report, default_name, project_file);
  SimulationStudy study;
  // The extras returned here are handed back unchanged to project::save at the end.
  const project::ProjectExtras extras = load_study(study, args.study);
  // Run before the analysis so that a later --save or --report keeps the diagnostics; an empty
  // table prints nothing.
  if (args.diagnose) {
    const DataTable report = study.diagnose(args.study.thresholds);
    if (!report.empty()) std::cout << "\nDiagnostics\n" << aligned_table(report) << '\n' << std::flush;
  }

  PodOptions options{.n_boot = args.n_boot, .model_override = args.model, .force_degree = args.degree,
                     .n_jobs = args.jobs};
  options.bound = args.bound;
  options.calibration_studies = args.calibration_studies;
  options.seed = args.seed;
  // The calibration always gets a concrete seed, --seed or kDefaultCheckSeed, while options.seed
  // stays empty without --seed and the bootstrap stays unseeded.
  options.calibration_seed = args.seed.value_or(kDefaultCheckSeed);
  if (args.bound == "calibrated") {
    // Bootstrap and calibration report on stderr, one after the other.
    options.progress = [bootstrap = std::make_shared<bool>(true), calibration = stderr_progress("Calibration")](
                           std::size_t done, std::size_t total) {
      if (*bootstrap) {
        const std::size_t every = std::max<std::size_t>(1, total / 10);
        if (done % every == 0 || done == total) std::cerr << fmt::format("Bootstrap progress: {}/{}\n", done, total) << std::flush;
        if (done == total) *bootstrap = false;
      } else {
        calibration(done, total);
      }
    };
  }
  // Checked here, before the analysis that may take long, rather than after it.
  if (args.check_studies && *args.check_studies < 1) {
    throw InvalidArgument(fmt::format("--check-coverage needs at least 1 study, got {}", *args.check_studies));
  }
  options.nuisance_cols = args.nuisances;
  // Each item is split at its first '=': "Roughness=0.5" holds Roughness at a string Cell "0.5"; a
  // later --slice for the same name replaces the earlier one, and an empty value such as "A=" is
  // accepted.
  for (const auto& item : args.slices) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw InvalidArgument(fmt::format("--slice expects NAME=VALUE, got '{}'", item));
    }
    options.slice_values.insert_or_assign(item.substr(0, eq), Cell(item.substr(eq + 1)));
  }

  double threshold = 0.0;
  if (args.threshold) {
    threshold = *args.threshold;
  } else {
    // Called before clean_data is read; with no clean rows the command stops here instead of
    // taking the median of nothing, and with outcomes 3, 5 and 9 the threshold is 5.
    study._validate();
    if (study.clean_data.empty()) throw InvalidArgument("Cannot run PoD analysis: No valid data available.");
    threshold = stats::median(study.clean_data.numbers(study.outcome));
  }

  const PodResults r = study.pod(args.pois, threshold, options);
  // The summary is flushed before the coverage check starts, so the results show while the check
  // runs.
  std::cout << summary(r) << std::flush;
  std::optional<pod::CoverageReport> coverage;
  if (args.check_studies) {
    // The check reuses the analysis's iteration count: --nboot 500 gives 500 per study, while
    // --nboot 0 gives 200.
    coverage = study.check_coverage({.n_studies = *args.check_studies,
                                     .n_boot = args.n_boot > 0 ? args.n_boot : kCheckIterationsWithoutBootstrap,
                                     .seed = args.seed.value_or(kDefaultCheckSeed),
                                     .n_jobs = args.jobs,
                                     .progress = stderr_progress("Coverage check")});
    std::cout << coverage_summary(*coverage) << std::flush;
  }

  if (!args.json_path.empty()) {
    nlohmann::json j = results_json(r);
    // Added beside the result fields: null without --check-coverage; dump(1) indents by one space.
    j["coverage_check"] = coverage ? coverage_json(*coverage) : nlohmann::json(nullptr);
    write_text_file(args.json_path, j.dump(1) + '\n');
  }
  if (!args.curve_path.empty()) write_csv_file(curve_table(r), args.curve_path);
  if (!args.plots_prefix.empty()) study.visualise(false, args.plots_prefix);
  // Saved after the analysis so that the project file holds the fitted results alongside the data.
  if (!args.save_path.empty()) {
    project::save(study, args.save_path, extras);
    std::cout << fmt::format("Saved the study to {}\n", args.save_path) << std::flush;
  }
  if (report_opts) {
    // The report gets the coverage check when one ran, and stays without it otherwise.
    report_opts->coverage_check = coverage;
    report::write_report(study, args.report_path, *report_opts);
    std::cout << fmt::format("Wrote the report to {}\n", args.report_path) << std::flush;
  }
  return kExitOk;
}

// The arguments live in a shared_ptr captured by the on_selected callback, so the CLI11 option
// bindings into its fields stay valid after this registration lambda returns.
const CommandRegistrar kRegistrar(
    "pod",
    [](CLI::App& app) {
      auto args = std::make_shared<PodArgs>();
      auto* sub = app.add_subcommand("pod", "Probability of detection over one or two parameters of interest");
      add_source_flags(sub, args->study);
      sub->add_option("--save", args->save_path, "Write the study and its results to this project file (.tessaron)");
      sub->add_option("--poi", args->pois, "Parameter of interest (once or twice)")->required();
      sub->add_option("--nuisance", args->nuisances, "Input integrated over its range (repeatable)");
      sub->add_option("--slice", args->slices, "NAME=VALUE: hold an input at a value (repeatable)");
      sub->add_option("--threshold", args->threshold, "Detection threshold (default: the clean outcome median)");
      sub->add_option("--model", args->model, "Mean model: auto, polynomial or kriging")
          ->check(CLI::IsMember({"auto", "polynomial", "kriging"}));
      sub->add_option("--degree", args->degree, "Polynomial degree with --model polynomial");
      // No range check is set here; any value not above 0 is treated by run_pod as no bootstrap
      // for the coverage check.
      sub->add_option("--nboot", args->n_boot, "Bootstrap iterations (0: none)")->capture_default_str();
      sub->add_option("--jobs", args->jobs, "Bootstrap workers: 1 serial, -1 all cores but one, k workers");
      sub->add_option("--json", args->json_path, "Write every field of the result as JSON");
      sub->add_option("--curve-csv", args->curve_path, "Write the grid with pod, mean_response, ci_lower, ci_upper");
      sub->add_option("--save-plots", args->plots_prefix,
                      "Save PREFIX_model_selection.png, PREFIX_signal.png and PREFIX_pod.png");
      sub->add_option("--bound", args->bound,
                      "bootstrap: the a90/95 of the 2.5% bootstrap band; calibrated: also a90/95 from the band "
                      "widened until a coverage check finds it covers in 95% of synthetic studies (costs about "
                      "--calibration-studies bootstraps more); leave-one-out: the whole analysis with residuals "
                      "brought to the errors' scale by the fit's leverage and the error distribution fitted to them "
                      "scaled without their own weight (an a90 estimate without optimism, at little extra cost)")
          ->check(CLI::IsMember({"bootstrap", "calibrated", "leave-one-out"}))
          ->capture_default_str();
      sub->add_option("--calibration-studies", args->calibration_studies,
                      "Synthetic studies of the calibrated bound")
          ->capture_default_str();
      // Bound to an optional, so its absence skips the check; the lower bound of 1 is enforced in
      // run_pod.
      sub->add_option("--check-coverage", args->check_studies,
                      "After the analysis, simulate R studies from the fitted model and count how often their "
                      "a90/95 lies at or above its a90 (--nboot iterations each; 200 with --nboot 0)");
      sub->add_option("--seed", args->seed,
                      "Seed of the bootstrap draws (the same seed gives the same bounds on any --jobs), the "
                      "coverage check and the calibration (default: bootstrap unseeded, checks 42)");
      sub->add_flag("--diagnose", args->diagnose,
                    "Run the sufficiency diagnostics first, so that --save and --report keep them");
      add_threshold_flags(sub, args->study.thresholds);
      sub->add_option("--report", args->report_path,
                      "Write the qualification report (PDF) of the analysis to this file");
      add_report_flags(sub, args->report);
      on_selected(sub, [args] { return run_pod(*args); });
    },
    40);

}  // namespace

// These wrappers sit outside the anonymous namespace so that other translation units can reuse the
// JSON and summary formatting.
nlohmann::json pod_results_json(const PodResults& r) { return results_json(r); }
std::string pod_summary(const PodResults& r) { return summary(r); }

}  // namespace tessaron::cli
