// `tessaron linear`: the classical â-versus-a PoD analysis of one parameter.
//
//   tessaron linear runs.csv --outcome Signal --poi Length --threshold 6.5
//       [--xlog] [--ylog] [--nboot 1000] [--jobs -1] [--inputs Length]
//       [--save-plots results/run1] [--json result.json]
//   tessaron linear --project study.tessaron --poi Length --threshold 6.5 ...
//
// Only the PoI and the outcome are validated unless --inputs names more
// columns. Prints the library's progress lines, then a short summary.
// Exit status 0 on success, 2 for unusable data or arguments.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/reports.hpp"
#include "cli/study_options.hpp"
#include "tessaron/base/errors.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/bootstrap.hpp"

namespace tessaron::cli {
namespace {

// Filled by the CLI options below. jobs stays empty unless --jobs is given, so the library's own
// default applies.
struct LinearArgs {
  std::string data_path;
  std::string project_path;
  std::string outcome;
  std::string poi;
  std::string inputs;
  double threshold = 0.0;
  bool xlog = false;
  bool ylog = false;
  int n_boot = 1000;
  std::optional<int> jobs;
  std::string plots_prefix;
  std::string json_path;
};

// Copies the Eigen vector's contents into a std::vector, which the JSON library stores as an
// array.
nlohmann::json vector_json(const Eigen::VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// The a90/95 is the size at which the lower confidence curve reaches 0.9. It is found over the
// evaluation grid from the pointer and length of X_eval and ci_lower.
double a90_95_of(const ahat::LinearPodResults& r) {
  return pod::calculate_reliability_point({r.X_eval.data(), static_cast<std::size_t>(r.X_eval.size())},
                                          {r.curves.ci_lower.data(), static_cast<std::size_t>(r.curves.ci_lower.size())},
                                          0.9);
}

// Every field of the record; NaN becomes null.
nlohmann::json results_json(const ahat::LinearPodResults& r) {
  nlohmann::json j = nlohmann::json::object();
  j["poi_col"] = r.poi_col;
  j["threshold"] = r.threshold;
  j["xlog"] = r.xlog;
  j["ylog"] = r.ylog;
  j["X"] = vector_json(r.X);
  j["y"] = vector_json(r.y);
  j["X_eval"] = vector_json(r.X_eval);
  j["model"] = {{"intercept", r.model.intercept}, {"slope", r.model.slope}};
  j["tau"] = r.tau;
  j["curves"] = {{"mean_response", vector_json(r.curves.mean_response)},
                 {"pod", vector_json(r.curves.pod)},
                 {"ci_lower", vector_json(r.curves.ci_lower)},
                 {"ci_upper", vector_json(r.curves.ci_upper)}};
  const double a = a90_95_of(r);
  // A NaN a90/95 is written as an explicit null rather than a number.
  j["a90_95"] = std::isnan(a) ? nlohmann::json(nullptr) : nlohmann::json(a);
  return j;
}

// The labels follow the log flags. With both set, the line reads "ln(signal) = b0 + b1 *
// ln(Length)" for a PoI named Length.
std::string summary(const ahat::LinearPodResults& r) {
  const std::string signal = r.ylog ? "ln(signal)" : "signal";
  const std::string poi = r.xlog ? fmt::format("ln({})", r.poi_col) : r.poi_col;
  std::string out = "\nSummary\n";
  out += fmt::format("  Line           : {} = {} + {} * {}\n", signal, format_number(r.model.intercept, ".4g"),
                     format_number(r.model.slope, ".4g"), poi);
  out += fmt::format("  Scatter (tau)  : {}\n", format_number(r.tau, ".4g"));
  out += fmt::format("  a90/95         : {}\n", format_number(a90_95_of(r), ".4g"));
  return out;
}

int run_linear(const LinearArgs& args) {
  SimulationStudy study;
  StudyArgs study_args;
  study_args.data_path = args.data_path;
  study_args.project_path = args.project_path;
  study_args.outcome = args.outcome;
  // With a CSV and no --inputs, only the PoI is validated: "--poi Length" gives inputs "Length". A
  // project passes --inputs as given, even when empty.
  if (args.project_path.empty()) {
    study_args.inputs = args.inputs.empty() ? args.poi : args.inputs;  // validate only what the analysis reads
  } else {
    study_args.inputs = args.inputs;
  }
  // Reads the CSV or the project into the study, which must happen before linear_pod can run.
  load_study(study, study_args);
  const auto r = study.linear_pod(args.poi, args.threshold,
                                  {.xlog = args.xlog, .ylog = args.ylog, .n_boot = args.n_boot, .n_jobs = args.jobs});
  std::cout << summary(r) << std::flush;
  if (!args.json_path.empty()) {
    // dump(1) indents by one space, and the newline ends the file with a line break.
    write_text_file(args.json_path, results_json(r).dump(1) + '\n');
  }
  if (!args.plots_prefix.empty()) study.visualise_linear(false, args.plots_prefix);
  return kExitOk;
}

// Order 45 puts linear after diagnose (20) and before gui (90) in the help text.
const CommandRegistrar kRegistrar(
    "linear",
    [](CLI::App& app) {
      auto args = std::make_shared<LinearArgs>();
      auto* sub = app.add_subcommand("linear", "Classical linear a-hat versus a PoD of one parameter");
      sub->add_option("data", args->data_path, "CSV file of simulation runs (or --project)");
      sub->add_option("--outcome", args->outcome, "Outcome (signal) column (required with a CSV)");
      sub->add_option("--project", args->project_path, "A saved project (.tessaron) in place of the CSV and its columns");
      sub->add_option("--poi", args->poi, "Parameter of interest")->required();
      sub->add_option("--threshold", args->threshold, "Detection threshold in signal units")->required();
      sub->add_option("--inputs", args->inputs, "Comma-separated input columns to validate (default: the PoI)");
      sub->add_flag("--xlog", args->xlog, "Use the natural logarithm of the PoI");
      sub->add_flag("--ylog", args->ylog, "Use the natural logarithm of the signal and the threshold");
      // Shows the default of 1000 in the help text.
      sub->add_option("--nboot", args->n_boot, "Bootstrap iterations")->capture_default_str();
      sub->add_option("--jobs", args->jobs, "Bootstrap workers: 1 serial, -1 all cores but one, k workers");
      sub->add_option("--save-plots", args->plots_prefix, "Save PREFIX_linear_signal.png and PREFIX_linear_pod.png");
      sub->add_option("--json", args->json_path, "Write every field of the result as JSON");
      on_selected(sub, [args] { return run_linear(*args); });
    },
    45);

}  // namespace

// These wrappers give other files access to the anonymous-namespace JSON and summary builders, so
// all of them produce the same output.
nlohmann::json linear_results_json(const ahat::LinearPodResults& r) { return results_json(r); }
std::string linear_summary(const ahat::LinearPodResults& r) { return summary(r); }

}  // namespace tessaron::cli
