// The session's first stages: the Experimental Design tab, the upload with
// its column selectors and the study that follows them, the two reset tiers
// and the restart, and the Simulation Diagnostics tab with its
// visualisations.
#include <cmath>
#include <iostream>

#include "app/server/column_names.hpp"
#include "app/server/diagnostic_plots.hpp"
#include "tessaron/base/digest.hpp"
#include "app/server/session.hpp"
#include "figure/figure.hpp"
#include "tessaron/base/format.hpp"
#include "tessaron/data/csv.hpp"
#include "tessaron/design/sampling.hpp"

namespace tessaron::app {

using ui::el;
using ui::icon;
using ui::styled;

// ================================================================ design ==

json Session::design_row(int k) const {
  const std::string ks = std::to_string(k);
  // A row shows the values the session holds: the defaults of a new row,
  // the saved ones of an opened project.
  auto value = [&](const std::string& id, json fallback) {
    auto it = inputs_.find(id);
    return it == inputs_.end() ? fallback : it->second;
  };
  json name = {{"w", "text"}, {"id", "var_name_" + ks}, {"value", value("var_name_" + ks, "")}, {"placeholder", "Name"}};
  json min = {{"w", "numeric"}, {"id", "var_min_" + ks}, {"value", value("var_min_" + ks, 0)}};
  json max = {{"w", "numeric"}, {"id", "var_max_" + ks}, {"value", value("var_max_" + ks, 10)}};
  json remove = {{"w", "button"}, {"id", "remove_" + ks}, {"label", ""}, {"icon", "trash"},
                 {"c", "btn-sm btn-outline-danger"}, {"task", false}};
  return ui::el_id("div", "row_container_" + ks, "design-row",
                   {el("div", "", {name}), el("div", "", {min}), el("div", "", {max}), el("div", "", {remove})});
}

// The limit counts only the rows still active, so removing a row frees a slot for a new one.
void Session::on_add_variable() {
  if (active_row_ids_.size() >= limits_.max_design_variables) {
    notify("A design holds at most " + std::to_string(limits_.max_design_variables) + " variables.", "warning");
    return;
  }
  // Here next_id_ only moves forward, so a removed row's number is not reused. For example, with
  // rows 0, 1 and 2, removing 1 and then adding gives row 3. Each row's widget ids therefore stay
  // distinct from those of earlier rows.
  int k = next_id_;
  active_row_ids_.push_back(k);
  next_id_ = k + 1;
  const std::string ks = std::to_string(k);
  // The defaults are written into inputs_ before design_row runs, so the new row renders with
  // them. on_generate also reads them if the client has not sent any values yet. They match the
  // fallbacks in design_row.
  inputs_["var_name_" + ks] = "";
  inputs_["var_min_" + ks] = 0;
  inputs_["var_max_" + ks] = 10;
  // The row is not sent directly; it is queued under "insert" in pending_, together with the
  // container that receives it.
  pending_["insert"].push_back({{"container", "variable_rows_container"}, {"node", design_row(k)}});
}

void Session::on_remove_variable(int k) {
  // The id queued for removal is the container id that design_row gave the row. Erasing the number
  // from active_row_ids_ makes on_generate skip the row. The generated design is dropped because
  // it no longer matches the rows on screen.
  pending_["remove"].push_back("row_container_" + std::to_string(k));
  std::erase(active_row_ids_, k);
  final_generated_df_.reset();
}

void Session::on_generate() {
  // The old design is cleared first. Any validation error or generation failure then leaves
  // nothing for the preview or the download to show.
  final_generated_df_.reset();
  sampling::VariableRanges ranges;
  std::vector<std::string> errors;
  // Errors are collected, not returned at the first one, so the modal lists every bad row at once.
  // Each row adds at most one error, because every failed check continues to the next row.
  for (int k : active_row_ids_) {
    const std::string ks = std::to_string(k);
    std::optional<std::string> name = input_string("var_name_" + ks);
    // A name that is missing, or made only of whitespace characters, counts as blank.
    bool blank = !name || name->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank) {
      errors.push_back("An active row is missing a variable name.");
      continue;
    }
    std::optional<double> lo = input_number("var_min_" + ks), hi = input_number("var_max_" + ks);
    if (!lo || !hi) {
      errors.push_back("Variable '" + *name + "' is missing min/max values.");
      continue;
    }
    // Equal bounds are rejected as well as reversed ones. For example, min 5 with max 5 fails this
    // check.
    if (*lo >= *hi) {
      errors.push_back("Variable '" + *name + "': Min must be less than Max.");
      continue;
    }
    // When two rows share a name, the first row keeps its range and each later row is reported as
    // a duplicate.
    if (ranges.contains(*name)) {
      errors.push_back("Duplicate variable name: '" + *name + "'.");
      continue;
    }
    ranges.insert_or_assign(*name, {*lo, *hi});
  }
  // This message is added only when there are no row errors. If every row failed its own check,
  // the user sees those errors instead of a generic one.
  if (ranges.empty() && errors.empty()) errors.push_back("Please define at least one variable.");
  std::optional<double> n = input_number("num_rows");
  // A missing count or any value below 1, including 0 and negatives, is rejected. A count above
  // the session limit gets its own message.
  if (!n || *n < 1) {
    errors.push_back("Please enter a valid number of samples.");
  } else if (*n > static_cast<double>(limits_.max_design_count)) {
    errors.push_back("A design holds at most " + std::to_string(limits_.max_design_count) + " samples.");
  }
  if (!errors.empty()) {
    show_modal("Validation Errors", errors);
    return;
  }
  try {
    // sampling::generate_lhs receives the count after sampling::design_count and the validated
    // ranges. If it throws, only a notification is shown, and final_generated_df_ stays reset from
    // the top of the method.
    final_generated_df_ = std::make_shared<const DataTable>(sampling::generate_lhs(sampling::design_count(*n), ranges));
    notify("Success! Framework generated.");
  } catch (const std::exception& e) {
    notify(std::string("Generation Error: ") + e.what(), "error");
  }
}

json Session::render_design_preview() {
  // A null result means there is nothing to preview until a design has been generated
  // successfully.
  if (!final_generated_df_) return nullptr;
  // Four decimals are plenty to judge a design by eye; the download keeps
  // every digit.
  return ui::grid_of("preview_experimental_design_grid", final_generated_df_->round(4), 250);
}

json Session::render_design_download() {
  // Without a design, an empty div takes the place of the download button.
  if (!final_generated_df_) return el("div");
  return ui::download("download_lhs", url("download/download_lhs"), "Download CSV", "download", "btn-success w-100");
}

// ================================================================ data ==

std::vector<std::string> Session::selected_inputs() const { return input_strings("input_cols"); }

// An empty string stands for "no outcome chosen". selection_conflict, update_study and
// on_run_diagnostics all treat it that way.
std::string Session::selected_outcome() const { return input_string("outcome_col").value_or(""); }

bool Session::selection_conflict() const {
  // An empty outcome can never conflict. A conflict exists only when the named outcome is also one
  // of the selected inputs.
  const std::string outcome = selected_outcome();
  if (outcome.empty()) return false;
  auto ins = selected_inputs();
  return std::find(ins.begin(), ins.end(), outcome) != ins.end();
}

std::optional<diagnostics::SufficiencyThresholds> Session::thresholds() const {
  // All four threshold inputs must be numbers. If any one is missing, the result is nullopt, and
  // on_run_diagnostics and on_refine then throw.
  auto gap = input_number("ui_max_gap"), r2 = input_number("ui_min_r2"), avg = input_number("ui_avg_cv"),
       mx = input_number("ui_max_cv");
  if (!gap || !r2 || !avg || !mx) return std::nullopt;
  return diagnostics::SufficiencyThresholds{*gap, *r2, *avg, *mx};
}

json Session::on_upload_too_large(const std::string& filename, std::optional<std::size_t> size) {
  std::lock_guard lock(mu_);
  touch();
  // The limit is shown in whole MB, using integer division of the byte limit. The actual size is
  // shown with one decimal: a 12582912-byte file reads "12.0 MB". Without a known size, the
  // message omits it. In both cases, only a notification is flushed back.
  const std::string limit = std::to_string(limits_.upload_limit_bytes / 1048576);
  if (size) {
    notify("The file '" + filename + "' is " + format_number(static_cast<double>(*size) / 1048576.0, ".1f") +
               " MB, more than the upload limit of " + limit + " MB. Nothing was changed.",
           "error");
  } else {
    notify("The file '" + filename + "' is more than the upload limit of " + limit + " MB. Nothing was changed.",
           "error");
  }
  return flush();
}

json Session::on_upload(const std::string& filename, const std::string& content) {
  // The size is checked before mu_ is taken, because on_upload_too_large takes mu_ itself. A file
  // that is too large therefore changes nothing in the session.
  if (content.size() > limits_.upload_limit_bytes) return on_upload_too_large(filename, content.size());
  std::lock_guard lock(mu_);
  touch();
  // The change counter advances on every accepted upload, including one that fails to parse.
  ++changes_;
  std::shared_ptr<const DataTable> table;
  // Cleared before parsing, so a failed parse leaves no flags from the previous file.
  made_up_columns_.clear();
  try {
    // Parsing is bounded by the session's row, column and cell limits. Any exception it throws
    // lands in the catch below.
    DataTable t = parse_csv(content, filename,
                            {.max_rows = limits_.max_rows, .max_columns = limits_.max_columns, .max_cells = limits_.max_cells});
    // generated[i] marks a name that sanitise_columns made up rather than took from the header.
    // These names are recorded so that update_column_selectors never picks them as the default
    // outcome.
    const SanitisedColumns names = sanitise_columns(t.columns());
    t.rename(names.names);
    for (std::size_t i = 0; i < names.names.size(); ++i)
      if (names.generated[i]) made_up_columns_.insert(names.names[i]);
    table = std::make_shared<const DataTable>(std::move(t));
    source_name_ = filename;
    // The name and the hash of the raw content are recorded only after a successful parse.
    // upload_source reports them when the study is built.
    source_sha256_ = sha256_hex(content);
  } catch (const std::exception& e) {
    // An unreadable file leaves no dataset; say why, so the empty selectors
    // are not a mystery.
    source_name_.clear();
    source_sha256_.clear();
    notify(std::string("Could not read the file: ") + e.what(), "error");
  }
  // This also runs after a failed parse, with a null table. The previous dataset, the selectors,
  // the study and every result are then cleared, as they are for a new file.
  apply_upload(std::move(table));
  return flush();
}

void Session::apply_upload(std::shared_ptr<const DataTable> table) {
  // The steps run in a fixed order: the data is replaced and its version bumped, then the
  // selectors get defaults for the new columns, then the study is rebuilt from the selections, and
  // finally every result derived from the old data is cleared.
  uploaded_data_ = std::move(table);
  ++data_version_;
  update_column_selectors();
  update_study();
  reset_core_data_state();
}

void Session::update_column_selectors() {
  // Without data, both selectors are emptied and the outcome is set to null.
  if (!uploaded_data_) {
    update_input("input_cols", {{"choices", json::array()}, {"value", json::array()}});
    update_input("outcome_col", {{"choices", json::array()}, {"value", nullptr}});
    return;
  }
  const auto& cols = uploaded_data_->columns();
  // A table with no columns leaves the selectors as they were.
  if (cols.empty()) return;
  // The outcome is the last column, unless its header was blank: a column
  // without a name (often a row number) is never the outcome by default, so
  // the last named column is taken; the others are the inputs.
  auto named = std::find_if(cols.rbegin(), cols.rend(), [this](const std::string& c) { return !made_up_columns_.count(c); });
  json outcome = nullptr;
  std::vector<std::string> ins;
  for (const auto& c : cols)
    if (named == cols.rend() || c != *named) ins.push_back(c);
  if (named != cols.rend()) outcome = *named;
  update_input("input_cols", {{"choices", cols}, {"value", ins}});
  update_input("outcome_col", {{"choices", cols}, {"value", outcome}});
}

std::optional<DataSource> Session::upload_source() const {
  // An empty name means no file is currently loaded, either after a failed parse or after a
  // restart, so no source is recorded.
  if (source_name_.empty()) return std::nullopt;
  return DataSource{.name = source_name_, .sha256 = source_sha256_};
}

void Session::update_study() {
  // Versions move only when a study actually existed. Repeated drops therefore do not invalidate
  // anything a second time.
  auto drop = [this] {
    if (study_instance_) {
      study_instance_.reset();
      ++study_version_;
      ++analysis_epoch_;
    }
  };
  const auto ins = selected_inputs();
  const std::string outcome = selected_outcome();
  // A study is built only with data, at least one input, an outcome, no overlap between them, and
  // every selected column present in the table. Stale selections naming columns of an earlier file
  // fall through to drop.
  if (!uploaded_data_ || ins.empty() || outcome.empty() || selection_conflict()) return drop();
  for (const auto& c : ins)
    if (!uploaded_data_->has_column(c)) return drop();
  if (!uploaded_data_->has_column(outcome)) return drop();
  try {
    auto study = std::make_shared<SimulationStudy>();
    // The study receives the table, the current selections and the upload's source.
    study->add_data(*uploaded_data_,
                   {.outcome_col = outcome, .input_cols = ins, .overwrite = true, .source = upload_source()});
    study_instance_ = std::move(study);
    ++study_version_;
    ++analysis_epoch_;
  } catch (const std::exception& e) {
    // A build failure is written to standard output, not shown to the user. The study is dropped.
    std::cout << "Could not build the study: " << e.what() << std::endl;
    drop();
  }
}

void Session::reset_core_data_state() {
  // This is the heavier reset tier, for new data. It clears the report, the new samples, the fit,
  // UQ and POD results, the locked model type, and the validation flag. It keeps the study and
  // locked_model_degree_. The report and lock versions move only when there was something to
  // clear; the fit version and the analysis epoch always move.
  if (diagnostic_table_) ++report_version_;
  diagnostic_table_.reset();
  new_samples_.reset();
  fit_metrics_.reset();
  uq_metrics_.reset();
  if (locked_model_type_) ++lock_version_;
  locked_model_type_.reset();
  pod_export_data_.reset();
  validation_passed_ = false;
  ++fit_version_;
  ++analysis_epoch_;
}

void Session::reset_analysis_results() {
  // This is the lighter reset tier. The diagnostic report, the refined samples and
  // validation_passed_ survive, so only the fit, UQ, lock and POD results are redone.
  fit_metrics_.reset();
  uq_metrics_.reset();
  if (locked_model_type_) ++lock_version_;
  locked_model_type_.reset();
  pod_export_data_.reset();
  ++fit_version_;
  ++analysis_epoch_;
}

void Session::on_restart() {
  // A restart clears everything that either reset tier clears, plus the data, its source, the
  // study and locked_model_degree_. Every version is bumped unconditionally. It also empties the
  // POD selectors, which uploads never touch here.
  uploaded_data_.reset();
  source_name_.clear();
  source_sha256_.clear();
  ++data_version_;
  new_samples_.reset();
  diagnostic_table_.reset();
  ++report_version_;
  study_instance_.reset();
  ++study_version_;
  locked_model_type_.reset();
  ++lock_version_;
  locked_model_degree_.reset();
  fit_metrics_.reset();
  uq_metrics_.reset();
  ++fit_version_;
  pod_export_data_.reset();
  validation_passed_ = false;
  ++analysis_epoch_;
  for (const char* id : {"input_cols", "pod_pois", "pod_nuisance"})
    update_input(id, {{"choices", json::array()}, {"value", json::array()}});
  update_input("outcome_col", {{"choices", json::array()}, {"value", nullptr}});
  notify("App state completely cleared. Ready for a new dataset.");
}

json Session::warning_card(const std::string& message) const {
  return ui::row({-1, 10, -1}, {el("p", "text-center p-4 text-muted bg-light rounded border", {message})}, "mt-3");
}

// ================================================================ diagnostics ==

void Session::on_run_diagnostics() {
  // Old refined samples are dropped first, so a download made for an earlier report is never
  // offered next to a new one.
  new_samples_.reset();
  // fail does not touch study_instance_, so a study installed below survives a failed diagnosis.
  auto fail = [this] {
    validation_passed_ = false;
    if (diagnostic_table_) ++report_version_;
    diagnostic_table_.reset();
  };
  const auto ins = selected_inputs();
  const std::string outcome = selected_outcome();
  // Incomplete or conflicting selections fail silently. render_validation_status then asks the
  // user to configure the selections.
  if (!uploaded_data_ || ins.empty() || outcome.empty() || selection_conflict()) return fail();
  if (ins.size() > limits_.max_study_inputs) {
    // Refused before any work: the surrogate models of the diagnostics grow
    // with the cube of the number of inputs.
    fail();
    const std::string why = "diagnostics take at most " + std::to_string(limits_.max_study_inputs) + " inputs; " +
                            std::to_string(ins.size()) + " are selected.";
    notify("Diagnostics were not run: " + why, "error");
    std::cout << "Diagnostic Error: " << why << std::endl;
    return;
  }
  try {
    // The study is rebuilt from the current selections even if update_study already built one. It
    // is installed before the thresholds are read or diagnose runs.
    auto study = std::make_shared<SimulationStudy>();
    study->add_data(*uploaded_data_,
                   {.outcome_col = outcome, .input_cols = ins, .overwrite = true, .source = upload_source()});
    study_instance_ = study;
    ++study_version_;
    ++analysis_epoch_;
    auto th = thresholds();
    // Thresholds are checked after the study is installed, so a non-numeric threshold reports an
    // error but keeps the new study.
    if (!th) throw InvalidArgument("every diagnostic threshold must be a number");
    DataTable report = study->diagnose(*th);
    if (report.empty() || !report.has_column("Pass")) throw ValidationError("the diagnostics returned no report");
    bool all_pass = true;
    // Every Pass cell must hold the boolean true. A cell that is not a boolean counts as a
    // failure. For example, the values true, true and "n/a" give false.
    for (const Cell& c : report.column("Pass")) all_pass = all_pass && c.is_bool() && c.as_bool();
    diagnostic_table_ = std::make_shared<const DataTable>(std::move(report));
    ++report_version_;
    validation_passed_ = all_pass;
  } catch (const std::exception& e) {
    fail();
    std::cout << "Diagnostic Error: " << e.what() << std::endl;
  }
}

void Session::on_refine() {
  // Without a study, refinement does nothing and gives no notice.
  if (!study_instance_) return;
  std::optional<double> n = input_number("n_new_samples");
  try {
    auto th = thresholds();
    if (!th) throw InvalidArgument("every diagnostic threshold must be a number");
    if (!n) throw InvalidArgument("Count must be a number.");
    // Fractional counts are rejected: 2.5 fails because floor(2.5) is 2. The upper bound is the
    // session's refine limit.
    if (*n != std::floor(*n)) throw InvalidArgument("Count must be a whole number, got " + repr(*n) + ".");
    if (*n > static_cast<double>(limits_.max_refine_count))
      throw InvalidArgument("Count is at most " + std::to_string(limits_.max_refine_count) + ".");
    // The samples are stored for render_new_samples_download. The thresholds are passed so
    // refinement targets the same criteria as the diagnostics.
    DataTable samples = study_instance_->refine({.n_points = static_cast<std::int64_t>(*n), .thresholds = *th});
    new_samples_ = std::make_shared<const DataTable>(std::move(samples));
    notify("Generated " + std::to_string(static_cast<std::int64_t>(*n)) + " targeted samples.");
  } catch (const std::exception& e) {
    notify(std::string("Refinement failed: ") + e.what(), "error");
  }
}

json Session::render_selection_error() {
  if (!selection_conflict()) return nullptr;
  return el("div", "small fw-bold text-danger",
            {icon("circle-xmark"), " Error: '" + selected_outcome() + "' cannot be both an input and an outcome."});
}

json Session::render_validation_status() {
  // The checks run in order: selections first, then whether a report exists, then whether it
  // passed.
  if (!uploaded_data_ || selected_inputs().empty() || selection_conflict())
    return el("p", "text-muted fst-italic", {"Configure selections to run diagnostics."});
  if (!diagnostic_table_) return el("p", "fw-bold text-primary", {"Ready to run diagnostics. Click the button above."});
  if (validation_passed_)
    return el("div", "alert alert-success", {el("h5", "alert-heading mb-0", {icon("circle-check"), " Validation Passed"})});
  return el("div", "alert alert-danger",
            {el("h5", "alert-heading", {icon("triangle-exclamation"), " Issues Detected"}),
             el("p", "small mb-0", {"See the visualisations below and the Remediation options for next steps."})});
}

json Session::render_preview_card() {
  if (!uploaded_data_) return nullptr;
  // Only the first five rows are shown, rounded to three decimals; the stored table is not
  // changed.
  DataTable head = uploaded_data_->head(5).round(3);
  return ui::card("Uploaded Data Preview", {ui::grid_of("preview_uploaded_table", head)});
}

json Session::render_report() {
  if (!diagnostic_table_) return nullptr;
  return ui::grid_of("validation_results_grid", *diagnostic_table_);
}

json Session::render_remediation() {
  // Remediation appears only after diagnostics have produced a report that did not pass.
  if (!uploaded_data_ || !diagnostic_table_ || selection_conflict() || validation_passed_) return nullptr;
  json count = ui::numeric("n_new_samples", "Count", 10, 1, static_cast<double>(limits_.max_refine_count));
  // Keying the count widget to report_version_ ties it to the current report, so its key changes
  // each time a report is replaced.
  count["key"] = report_version_;
  return styled(
      ui::card("Remediation: Generate New Samples",
               {el("p", "", {"Your data has coverage issues. Use the Refine tool to generate new samples."}),
                ui::row({6, 6},
                        {count, el("div", "d-flex align-items-end h-100",
                                   {ui::button("btn_refine", "Generate New Samples", "wand-magic-sparkles",
                                               "btn-warning w-100", true)})},
                        "align-items-end"),
                ui::el_id("div", "download_new_samples_ui")},
               "border-warning shadow-sm"),
      "");
}

json Session::render_new_samples_download() {
  // A report is required as well, so the download only shows while the remediation card that hosts
  // it exists.
  if (!new_samples_ || !diagnostic_table_) return nullptr;
  return el("div", "",
            {el("hr"), el("p", "small", {"Success! Download your targeted samples below:"}),
             ui::download("download_new_samples", url("download/download_new_samples"), "Download Refined CSV",
                          "download", "btn-success w-100")});
}

// ================================================================ visualisations ==

json Session::render_viz_content() {
  if (!diagnostic_table_ || diagnostic_table_->empty()) return el("div");
  // Without data, an empty table is passed, so the variable selector gets whatever
  // selected_columns returns for it.
  auto columns = selected_columns(uploaded_data_ ? *uploaded_data_ : DataTable(), selected_inputs(), selected_outcome());
  std::optional<std::string> first;
  if (!columns.empty()) first = columns.front();
  json var = ui::select("viz_variable", "Select Variable", columns, first);
  json type = ui::select("viz_plot_type", "Plot Type", {"Distribution", "vs Outcome"}, std::string("Distribution"));
  // Both selectors share the report's version as their key, tying them to the current report.
  var["key"] = report_version_;
  type["key"] = report_version_;
  return el("div", "viz-section",
            {ui::card("Summary Statistics", {ui::el_id("div", "viz_summary_table")}, "", true),
             ui::row({3, 9},
                     {ui::card("Inspector Controls", {var, type, el("hr"), ui::el_id("div", "viz_diagnostic_badge")}),
                      ui::card("Variable Plot", {ui::el_id("div", "viz_variable_plot")}, "", true)}),
             ui::card("Input Space Coverage Overview",
                      {el("p", "small text-muted",
                          {"Distribution of each input variable. Green title = coverage passed. Red title + orange "
                           "shading = gap detected."}),
                       ui::el_id("div", "viz_coverage_overview")},
                      "", true),
             ui::card("Outcome Diagnostic Overview",
                      {ui::el_id("div", "viz_diagnostics_state"),
                       el("p", "small text-muted",
                          {"Left: Actual vs Predicted scatter for the degree-3 polynomial model. Points hugging the "
                           "diagonal indicate a good fit. Right: Bootstrap convergence trace — running relative std "
                           "dev across iterations. Lines flattening below the thresholds indicate convergence."})},
                      "", true)});
}

json Session::render_viz_summary() {
  if (!diagnostic_table_ || diagnostic_table_->empty() || !uploaded_data_) return nullptr;
  auto columns = selected_columns(*uploaded_data_, selected_inputs(), selected_outcome());
  return ui::grid_of("viz_summary_grid", make_summary_table(*uploaded_data_, columns));
}

json Session::render_viz_badge() {
  if (!diagnostic_table_ || diagnostic_table_->empty()) return nullptr;
  auto var = input_string("viz_variable");
  if (!var) return el("div");
  VariableBadge badge = make_variable_badge(*diagnostic_table_, *var);
  if (badge.kind == VariableBadge::Kind::kNone) return el("div");
  if (badge.kind == VariableBadge::Kind::kPassed)
    return el("div", "small fw-bold text-success", {icon("circle-check"), " All Diagnostics Passed"});
  std::string names;
  // The failed test names are joined with ", ". For example, two failures give "Gap, R2".
  for (const auto& t : badge.failed_tests) names += (names.empty() ? "" : ", ") + t;
  return el("div", "small fw-bold text-danger", {icon("triangle-exclamation"), " Failed: " + names});
}

json Session::render_viz_variable_plot() {
  if (!diagnostic_table_ || diagnostic_table_->empty()) return nullptr;
  auto var = input_string("viz_variable");
  auto type = input_string("viz_plot_type");
  if (!uploaded_data_ || !var || !type || !uploaded_data_->has_column(*var)) return ui::plot("viz_variable_plot", "", 360);
  // The key combines the data and report versions with the variable, the plot type and the
  // outcome. A change in any of them gives a new key and so a new figure.
  std::string key = std::to_string(data_version_) + "|" + std::to_string(report_version_) + "|" + *var + "|" + *type +
                    "|" + selected_outcome();
  auto data = uploaded_data_;
  auto report = diagnostic_table_;
  std::string outcome = selected_outcome();
  // The lambda captures copies of the shared pointers and strings. The figure is built from this
  // snapshot, even if the session replaces its data or report before the build runs.
  return plot_node("viz_variable_plot", key, 360, [data, report, v = *var, t = *type, outcome] {
    return std::shared_ptr<figure::Figure>(make_variable_plot(*data, v, t, outcome, *report));
  });
}

json Session::render_viz_coverage() {
  if (!diagnostic_table_ || diagnostic_table_->empty()) return nullptr;
  if (!uploaded_data_) return ui::plot("viz_coverage_overview", "", 300);
  auto data = uploaded_data_;
  auto ins = selected_inputs();
  std::string outcome = selected_outcome();
  auto gap = input_number("ui_max_gap");
  // The coverage plot depends on the max-gap threshold, not on the report, so the gap is in the
  // key and report_version_ is not. A missing gap is keyed as "none".
  std::string key = std::to_string(data_version_) + "|" + repr(ins) + "|" + outcome + "|" +
                    (gap ? repr(*gap) : std::string("none"));
  // 300 pixels for each row of three panels.
  std::size_t panels = ins.size();
  // With no inputs selected, the panel count falls back to every column but one, with at least one
  // panel.
  if (panels == 0) panels = data->columns().size() > 1 ? data->columns().size() - 1 : 1;
  // (panels + 2) / 3 is the number of rows of three, rounded up. For example, 7 panels give 3 rows
  // and 900 pixels, and 1 panel gives 300.
  const int height = 300 * static_cast<int>((panels + 2) / 3);
  return plot_node("viz_coverage_overview", key, height, [data, ins, outcome, gap] {
    return std::shared_ptr<figure::Figure>(make_coverage_overview(*data, ins, outcome, gap));
  });
}

json Session::render_viz_state() {
  if (!diagnostic_table_ || diagnostic_table_->empty()) return nullptr;
  if (!uploaded_data_) return ui::plot("viz_diagnostics_overview", "", 500);
  auto data = uploaded_data_;
  auto report = diagnostic_table_;
  auto ins = selected_inputs();
  std::string outcome = selected_outcome();
  auto r2 = input_number("ui_min_r2"), avg = input_number("ui_avg_cv"), mx = input_number("ui_max_cv");
  auto opt = [](std::optional<double> x) { return x ? repr(*x) : std::string("none"); };
  // The three fit thresholds are in the key, and any missing one is keyed as "none". A change to
  // them redraws the figure without rerunning the diagnostics.
  std::string key = std::to_string(data_version_) + "|" + std::to_string(report_version_) + "|" + repr(ins) + "|" +
                    outcome + "|" + opt(r2) + "|" + opt(avg) + "|" + opt(mx);
  // [=] copies the shared pointers, the selections and the thresholds, so the figure is built from
  // the values read here.
  return plot_node("viz_diagnostics_overview", key, 500, [=] {
    return std::shared_ptr<figure::Figure>(make_outcome_overview(*data, ins, outcome, *report, r2, avg, mx));
  });
}

// ================================================================ outputs ==

void Session::define_outputs() {
  auto def = [this](std::string id, std::string parent, json (Session::*fn)()) {
    // Each entry stores a closure that holds this and calls the member function. outputs_ is
    // therefore bound to this Session object.
    outputs_.push_back({std::move(id), std::move(parent), [this, fn] { return (this->*fn)(); }});
  };
  // An empty parent marks a top-level output. A named parent is the output whose render creates
  // the child's container div. For example, render_viz_content creates viz_summary_table, and
  // render_remediation creates download_new_samples_ui.
  def("preview_experimental_design", "", &Session::render_design_preview);
  def("download_btn_container", "", &Session::render_design_download);
  def("selection_error_display", "", &Session::render_selection_error);
  def("validation_status", "", &Session::render_validation_status);
  def("dynamic_preview_card", "", &Session::render_preview_card);
  def("validation_results_table", "", &Session::render_report);
  def("remediation_ui", "", &Session::render_remediation);
  def("download_new_samples_ui", "remediation_ui", &Session::render_new_samples_download);
  def("viz_content", "", &Session::render_viz_content);
  def("viz_summary_table", "viz_content", &Session::render_viz_summary);
  def("viz_diagnostic_badge", "viz_content", &Session::render_viz_badge);
  def("viz_variable_plot", "viz_content", &Session::render_viz_variable_plot);
  def("viz_coverage_overview", "viz_content", &Session::render_viz_coverage);
  def("viz_diagnostics_state", "viz_content", &Session::render_viz_state);
  def("fit_warnings_ui", "", &Session::render_fit_warnings);
  def("fit_main_ui", "", &Session::render_fit_main);
  def("model_context_note", "fit_main_ui", &Session::render_context_note);
  def("fit_results_ui", "", &Session::render_fit_results);
  def("sobol_indices_ui", "fit_results_ui", &Session::render_sobol);
  def("mathjax_equation_ui", "fit_results_ui", &Session::render_equation);
  def("fit_stats_table", "fit_results_ui", &Session::render_fit_stats);
  def("explorer_warnings_ui", "", &Session::render_explorer_warnings);
  def("explorer_main_ui", "", &Session::render_explorer_main);
  def("dynamic_slice_sliders", "explorer_main_ui", &Session::render_slice_sliders);
  def("explorer_results_ui", "", &Session::render_explorer_results);
  def("uq_warnings_ui", "", &Session::render_uq_warnings);
  def("uq_main_ui", "", &Session::render_uq_main);
  def("uq_results_ui", "", &Session::render_uq_results);
  def("uq_stats_table", "uq_results_ui", &Session::render_uq_stats);
}

}  // namespace tessaron::app
