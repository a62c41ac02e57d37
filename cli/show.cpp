// `tessaron show`: what a project file holds.
//
//   tessaron show study.tessaron [--json]
//
// Without --json: how the file was made, the study's columns and rows, the
// diagnostics report and the summaries of its analyses. With --json: the
// same as one JSON object, every number of the analyses included.
// Exit status 0, or 2 when the file cannot be opened (one line on stderr).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/reports.hpp"
#include "cli/study_options.hpp"
#include "tessaron/project/project.hpp"

namespace tessaron::cli {
namespace {

struct ShowArgs {
  std::string path;
  bool json = false;
};

// The tests run in this order, so an integer cell becomes a JSON integer before the general number
// test can turn it into a double. A missing cell becomes null, and anything left over is written
// as text.
nlohmann::json cell_json(const Cell& c) {
  if (c.is_missing()) return nullptr;
  if (c.is_integer()) return c.as_int();
  if (c.is_number()) return c.as_double();
  if (c.is_bool()) return c.as_bool();
  return c.as_text();
}

// Builds one JSON object per row, keyed by column name in the table's column order. A table with
// no rows gives an empty array.
nlohmann::json table_json(const DataTable& t) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < t.n_rows(); ++i) {
    nlohmann::json row = nlohmann::json::object();
    for (const auto& name : t.columns()) row[name] = cell_json(t.at(i, name));
    rows.push_back(row);
  }
  return rows;
}

// Gives the labels of the models in the study's cache, joined by ", ", or "none" when the cache is
// empty.
std::string model_list(const SimulationStudy& s) {
  std::vector<std::string> labels;
  for (const auto& [key, model] : s.models_cache) labels.push_back(key.label());
  return labels.empty() ? std::string("none") : fmt::format("{}", fmt::join(labels, ", "));
}

int run_show(const ShowArgs& args) {
  SimulationStudy s;
  // project::open fills `s` and returns the file's metadata. Anything it throws leaves run_show
  // before a single line is printed.
  const project::OpenedProject p = project::open(args.path, s);
  const auto& info = p.info;

  if (args.json) {
    nlohmann::json j;
    j["file"] = {{"path", args.path},
                 {"schema_version", info.schema_version},
                 {"tessaron_version", info.tessaron_version},
                 {"saved_at", info.saved_at},
                 {"data_sha256", info.data_sha256},
                 {"n_rows", info.n_rows}};
    j["inputs"] = s.inputs;
    j["outcome"] = s.outcome;
    // The three counts come from three separate tables of the study: all rows, the valid rows and
    // the removed rows.
    j["rows"] = {{"data", s.data.n_rows()}, {"valid", s.clean_data.n_rows()}, {"removed", s.removed_data.n_rows()}};
    // An absent diagnostics table or analysis is written as null rather than left out. This way
    // every top-level key is present whatever the file holds.
    j["sufficiency"] = s.sufficiency_results.empty() ? nlohmann::json(nullptr) : table_json(s.sufficiency_results);
    j["pod_results"] = s.pod_results ? pod_results_json(*s.pod_results) : nlohmann::json(nullptr);
    if (s.pod_results) {
      // The seed is added to the object pod_results_json built, and is null when the run had no
      // seed.
      j["pod_results"]["seed"] = s.pod_results->seed ? nlohmann::json(*s.pod_results->seed) : nlohmann::json(nullptr);
    }
    j["linear_pod_results"] = s.linear_pod_results ? linear_results_json(*s.linear_pod_results) : nlohmann::json(nullptr);
    nlohmann::json models = nlohmann::json::array();
    for (const auto& [key, model] : s.models_cache) models.push_back(key.label());
    j["fitted_models"] = models;
    // dump(1) indents each nesting level by one space.
    std::cout << j.dump(1) << '\n';
    return kExitOk;
  }

  // The header lines are gathered into one string and written at once. The diagnostics and
  // analysis sections follow only when the study holds them.
  std::string out;
  out += fmt::format("Project        : {}\n", args.path);
  out += fmt::format("Saved          : {} by Tessaron {} (schema {})\n", info.saved_at, info.tessaron_version,
                     info.schema_version);
  out += fmt::format("Data           : {} rows as supplied (SHA-256 {})\n", info.n_rows, info.data_sha256);
  out += fmt::format("Outcome        : {}\n", s.outcome.empty() ? std::string("(none)") : s.outcome);
  out += fmt::format("Inputs         : {}\n", s.inputs.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(s.inputs, ", ")));
  out += fmt::format("Rows           : {} in the study, {} valid, {} removed\n", s.data.n_rows(), s.clean_data.n_rows(),
                     s.removed_data.n_rows());
  out += fmt::format("Fitted models  : {}\n", model_list(s));
  std::cout << out;
  if (!s.sufficiency_results.empty()) std::cout << "\nDiagnostics\n" << aligned_table(s.sufficiency_results);
  if (s.pod_results) {
    const auto& r = *s.pod_results;
    // Example: POI columns a and b, threshold 3, nuisance column c, 200 iterations and seed 7
    // print "PoD analysis of a and b at threshold 3 over c, 200 bootstrap iterations (seed 7)".
    std::cout << fmt::format("\nPoD analysis of {} at threshold {}{}, {} bootstrap iterations{}\n",
                             fmt::join(r.poi_cols, " and "), r.threshold,
                             r.nuisance_cols.empty() ? std::string()
                                                     : fmt::format(" over {}", fmt::join(r.nuisance_cols, ", ")),
                             r.n_boot, r.seed ? fmt::format(" (seed {})", *r.seed) : std::string());
    std::cout << pod_summary(r);
  }
  if (s.linear_pod_results) {
    std::cout << fmt::format("\nLinear analysis of {} at threshold {}\n", s.linear_pod_results->poi_col,
                             s.linear_pod_results->threshold);
    std::cout << linear_summary(*s.linear_pod_results);
  }
  std::cout << std::flush;
  return kExitOk;
}

// The arguments live in a shared_ptr so that the callback given to on_selected can still reach
// them after this registration lambda has returned.
const CommandRegistrar kRegistrar(
    "show",
    [](CLI::App& app) {
      auto args = std::make_shared<ShowArgs>();
      auto* sub = app.add_subcommand("show", "Show what a project file (.tessaron) holds");
      sub->add_option("project", args->path, "The project file")->required();
      sub->add_flag("--json", args->json, "Print the study and every number of its analyses as JSON");
      on_selected(sub, [args] { return run_show(*args); });
    },
    90);

}  // namespace
}  // namespace tessaron::cli
