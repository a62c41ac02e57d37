/*
 * Builds the reproducibility section's command lines and their caveats from what the study
 * records. reproduction_commands picks the data file: the single recorded source when it gave
 * every row, else a DATA.csv placeholder. It then assembles the shared data flags and the optional
 * diagnostics thresholds. It adds diagnose, pod, project-based pod and report commands according
 * to which stages have results and whether a project file is named. pod_flags writes one result's
 * analysis options, with every name and value passed through shell_word so that each line pastes
 * into a POSIX shell.
 */
#include "tessaron/report/reproduce.hpp"

#include <fmt/format.h>

#include "tessaron/base/format.hpp"
#include "tessaron/report/text.hpp"

namespace tessaron::report {
namespace {

// Seed of the coverage check and the calibration when the command line is given no --seed.
constexpr std::uint64_t kToolDefaultCheckSeed = 42;

// Joins names with commas and no blanks, e.g. {"Length","Angle"} gives "Length,Angle"; an empty
// list gives "".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The options of `pod` that make the analysis, after the data flags.
std::string pod_flags(const PodResults& r) {
  std::string out;
  for (const auto& p : r.poi_cols) out += " --poi " + shell_word(p);
  for (const auto& n : r.nuisance_cols) out += " --nuisance " + shell_word(n);
  // Each slice is written as one word name=value, quoted as a whole, so a name with blanks stays
  // with its value.
  for (const auto& [name, value] : r.slice_values) out += " --slice " + shell_word(name + "=" + repr(value));
  out += " --threshold " + shell_word(repr(r.threshold));
  const bool known_model = r.model_override == "polynomial" || r.model_override == "kriging";
  // Any override other than polynomial or kriging, an empty one included, is written as auto.
  out += " --model " + (known_model ? r.model_override : std::string("auto"));
  // A forced degree is written only alongside --model polynomial.
  if (r.model_override == "polynomial" && r.force_degree) out += fmt::format(" --degree {}", *r.force_degree);
  // A negative n_boot is clamped to 0, e.g. -1 gives --nboot 0.
  out += fmt::format(" --nboot {}", std::max(0, r.n_boot));
  if (r.seed) out += fmt::format(" --seed {}", *r.seed);
  // The bootstrap bound is left implicit; any other bound is named, and calibrated also carries
  // its study count.
  if (r.bound != "bootstrap") out += " --bound " + shell_word(r.bound);
  if (r.bound == "calibrated") out += fmt::format(" --calibration-studies {}", r.calibration_studies);
  return out;
}

}  // namespace

Commands reproduction_commands(const SimulationStudy& study, const ReportOptions& options) {
  Commands c;
  // With no data rows there is nothing to redo, so both lines and notes stay empty.
  if (study.data.empty()) return c;
  const PodResults* r = study.pod_results ? &*study.pod_results : nullptr;

  // The recorded file counts as the data file only when it is the sole source and its row count
  // equals the study's. A 200-row source for a 200-row study qualifies; a 150-row source for 200
  // rows falls back to DATA.csv.
  const bool one_file = study.data_sources.size() == 1 &&
                        study.data_sources.front().n_rows == static_cast<std::int64_t>(study.data.n_rows());
  const std::string data_file = one_file ? shell_word(study.data_sources.front().name) : std::string("DATA.csv");
  const std::string data_flags = fmt::format("{} --outcome {} --inputs {}", data_file, shell_word(study.outcome),
                                             shell_word(join_names(study.inputs)));
  std::string thresholds;
  if (study.sufficiency_thresholds) {
    const auto& t = *study.sufficiency_thresholds;
    thresholds = fmt::format(" --max-gap-ratio {} --min-r2 {} --max-avg-cv {} --max-max-cv {}", repr(t.max_gap_ratio),
                             repr(t.min_r2_score), repr(t.max_avg_cv), repr(t.max_max_cv));
  }
  // The pod command saves to study.tessaron when the report names no project file.
  const std::string project = options.project_file.empty() ? std::string("study.tessaron") : options.project_file;

  const bool diagnosed = !study.sufficiency_results.empty();
  // diagnose stands alone only when no analysis exists; otherwise pod --diagnose covers the
  // diagnostics.
  if (diagnosed && !r) {
    c.lines.emplace_back("The simulation diagnostics, from the data file:", "tessaron diagnose " + data_flags + thresholds);
  }
  if (r) {
    c.lines.emplace_back(diagnosed ? "The diagnostics and the PoD analysis, from the data file (fits every model again "
                                     "and saves a project):"
                                   : "The PoD analysis, from the data file (fits every model again and saves a project):",
                         "tessaron pod " + data_flags + (diagnosed ? " --diagnose" + thresholds : std::string()) +
                             pod_flags(*r) + " --save " + shell_word(project));
    // Only a named project file lets the analysis be rerun from its saved fits.
    if (!options.project_file.empty()) {
      c.lines.emplace_back("The same analysis from the project file, reusing its fitted models:",
                           "tessaron pod --project " + shell_word(options.project_file) + pod_flags(*r));
    }
  }
  if (!options.project_file.empty()) {
    // --paper is added only for letter; any other paper value adds nothing to the command.
    c.lines.emplace_back("This report, from the project file:",
                         "tessaron report " + shell_word(options.project_file) + " -o " + kDefaultFileName +
                             (options.paper == "letter" ? " --paper letter" : ""));
  }

  if (!one_file) {
    c.notes.push_back(study.data_sources.empty()
                          ? "The study does not record the file its rows came from: DATA.csv stands for it."
                          : "The rows came from more than one file or partly from a program: DATA.csv stands for "
                            "one file holding all of them.");
  }
  c.notes.push_back("Column names are the study's: a file whose headers were cleaned when it was uploaded to the "
                    "window (blanks and signs removed) is read with the cleaned names.");
  // With zero resamples there is nothing random to seed, so the note applies only when resamples
  // ran unseeded.
  if (r && r->n_boot > 0 && !r->seed) {
    c.notes.push_back("The bootstrap was not seeded: a rerun gives bounds that differ within their Monte Carlo error. "
                      "Add --seed to make a run repeat exactly.");
  }
  // The command line calibrates with --seed or, lacking it, kToolDefaultCheckSeed. When the
  // recorded calibration seed differs from what that rule gives (seed unset and calibration seed
  // 7, against 42), the printed command would not repeat it.
  if (r && r->bound == "calibrated" && r->calibration_seed != r->seed.value_or(kToolDefaultCheckSeed)) {
    c.notes.push_back(fmt::format("The calibration used seed {}, which the command line sets only through --seed.",
                                  r->calibration_seed));
  }
  return c;
}

}  // namespace tessaron::report
