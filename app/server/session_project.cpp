// The session kept in a project file and opened again: its page state as
// JSON beside the study, saving (to a file the user chose, or as a download),
// opening (a chosen file, or an upload), the project's name and unsaved-work
// mark, and the recovery copy of unsaved work.
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/server/recovery.hpp"
#include "app/server/session.hpp"
#include "app/server/state_json.hpp"
#include "tessaron/project/project.hpp"

namespace tessaron::app {

namespace fs = std::filesystem;

namespace {

// apply_project accepts states whose version is at most this one and refuses any newer one.
constexpr int kStateVersion = 1;
// Written under "kind", and a state whose kind differs is refused as not written by this
// application.
constexpr const char* kStateKind = "tessaron-page";
// clean_name cuts longer names to this many bytes.
constexpr std::size_t kMaxNameLength = 120;

// A project's name as shown and used for a download's file name: no
// path separators, quotes or control characters, not overly long.
std::string clean_name(std::string name) {
  // Each control byte, DEL, slash, backslash or double quote becomes an underscore, and bytes from
  // 0x80 up are kept. For example a/b"c becomes a_b_c.
  for (char& ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == '"') ch = '_';
  }
  const auto first = name.find_first_not_of(" \t");
  // An all-blank name gives an empty string. name_of_file turns that into "Untitled", and
  // rename_project ignores it.
  if (first == std::string::npos) return {};
  // Keeps the text from the first to the last non-blank character, so "  Beam  " becomes "Beam".
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

// The name of a project file: its name without the extension.
std::string name_of_file(const std::string& file_name) {
  // Only the last path component counts, so any folders in an uploaded file name are dropped.
  std::string name = fs::path(file_name).filename().string();
  const std::string ext = project::kExtension;
  // The extension is cut only from a longer name: "beam" plus the extension gives "beam", while a
  // name that is only the extension stays as it is.
  if (name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  name = clean_name(name);
  return name.empty() ? "Untitled" : name;
}

// A file of our own in the temporary folder, removed when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& tag) {
    // A process-wide atomic counter gives every instance its own name, even when two threads use
    // the same tag at once. Only the path is made here, not the file.
    static std::atomic<std::uint64_t> counter{0};
    path_ = fs::temp_directory_path() /
            ("tessaron-" + tag + "-" + std::to_string(counter.fetch_add(1)) + project::kExtension);
  }
  ~TemporaryFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a file that was never
    // created is ignored.
    fs::remove(path_, ec);
  }
  // Copies would each remove the same file, so copying is forbidden.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A message about a temporary file, told about the file the user knows.
std::string naming(std::string message, const fs::path& temporary, const std::string& shown) {
  const std::string from = temporary.string();
  // Every occurrence of the temporary path is replaced by the shown name. The search resumes after
  // the inserted text, so a shown name that contains the path is not replaced again.
  for (auto at = message.find(from); at != std::string::npos; at = message.find(from, at + shown.size()))
    message.replace(at, from.size(), shown);
  return message;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // A file that cannot be opened leaves the stream failed without end-of-file set, so it throws
  // here. Reaching the end of the file normally does not throw.
  if (!in && !in.eof()) throw project::ProjectError("cannot read " + path.string());
  return out.str();
}

json optional_table(const std::shared_ptr<const DataTable>& t) {
  // A null keeps an absent table distinct from an empty one, and table_or_null reads it back as
  // nullptr.
  return t ? state_json::table_to_json(*t) : json(nullptr);
}

std::shared_ptr<const DataTable> table_or_null(const json& state, const char* key) {
  // A missing key and JSON null both give nullptr. Any other value must decode as a table or the
  // call throws.
  if (!state.contains(key) || state[key].is_null()) return nullptr;
  return std::make_shared<const DataTable>(state_json::table_from_json(state[key]));
}

}  // namespace

// ---------------------------------------------------------------- status --

json Session::project_json() const {
  return json{{"name", project_name_}, {"dirty", dirty()}, {"source", source_name_}};
}

Session::ProjectStatus Session::project_status() const {
  // Reads the name, the mark and the path under the lock, so a caller on another thread gets
  // values that belong together.
  std::lock_guard lock(mu_);
  return ProjectStatus{project_name_, dirty(), project_path_};
}

// ---------------------------------------------------------------- state --

json Session::app_state() const {
  json inputs = json::object();
  for (const auto& [id, value] : inputs_) inputs[id] = value;
  json choices = json::object();
  for (const auto& [id, value] : input_choices_) choices[id] = value;
  // Sobol indices are stored as [name, cell] pairs so pairs_from_json can read them back in the
  // same order. Infinite values go through cell_to_json.
  json sobol = nullptr;
  if (fit_sobol_) {
    sobol = json::array();
    for (const auto& [name, value] : *fit_sobol_) sobol.push_back({name, state_json::cell_to_json(Cell(value))});
  }
  json locked = nullptr;
  // A locked model is written as its type with an optional degree, and as null when nothing is
  // locked.
  if (locked_model_type_)
    locked = {{"type", *locked_model_type_},
              {"degree", locked_model_degree_ ? json(*locked_model_degree_) : json(nullptr)}};
  // apply_project reads inputs, choices, design, made_up_columns, locked_model and the three
  // metric keys with at(), so each must be present. Each of the tables may be null.
  return json{
      {"kind", kStateKind},
      {"version", kStateVersion},
      {"inputs", std::move(inputs)},
      {"choices", std::move(choices)},
      {"design", {{"rows", active_row_ids_}, {"next_id", next_id_}, {"table", optional_table(final_generated_df_)}}},
      {"made_up_columns", made_up_columns_},
      {"source_name", source_name_},
      {"has_data", uploaded_data_ != nullptr},
      {"has_study", study_instance_ != nullptr},
      {"validation_passed", validation_passed_},
      {"diagnostics", optional_table(diagnostic_table_)},
      {"new_samples", optional_table(new_samples_)},
      {"locked_model", std::move(locked)},
      {"fit_metrics", fit_metrics_ ? state_json::pairs_to_json(*fit_metrics_) : json(nullptr)},
      {"fit_sobol", std::move(sobol)},
      {"uq_metrics", uq_metrics_ ? state_json::pairs_to_json(*uq_metrics_) : json(nullptr)},
      {"pod_export", optional_table(pod_export_data_)},
  };
}

void Session::write_project(const fs::path& path, const json& extra) const {
  json state = app_state();
  // Extra keys overwrite state keys of the same name. Every caller in this file passes an empty
  // object.
  for (const auto& [k, v] : extra.items()) state[k] = v;
  project::ProjectExtras extras;
  if (uploaded_data_) extras.source_table = *uploaded_data_;
  // Compact output that keeps non-ASCII text. The replace handler swaps invalid UTF-8 for a
  // replacement character instead of throwing.
  extras.app_state_json = state.dump(-1, ' ', false, json::error_handler_t::replace);
  if (study_instance_) {
    project::save(*study_instance_, path, extras);
  } else {
    // Nothing analysed yet: the design and the page's inputs are the work.
    const SimulationStudy empty;
    // A default study still lets project::save store the source table and the page state.
    project::save(empty, path, extras);
  }
}

json Session::apply_project(SimulationStudy study, const std::string& app_state_json, std::optional<DataTable> source,
                            const std::string& name, bool unsaved) {
  // Everything is decoded before anything is replaced: a damaged state
  // leaves the session as it was.
  std::map<std::string, json> inputs;
  std::map<std::string, json> choices;
  // Defaults for a state-less file: one design row with id 0, and the next new row gets id 1.
  std::vector<int> rows{0};
  int next_id = 1;
  std::shared_ptr<const DataTable> design, diagnostics, samples, exported;
  std::set<std::string> made_up;
  std::string source_name;
  // The file alone decides whether data and a study exist. The saved state can only turn either
  // off, never on.
  bool has_data = source.has_value() || study.data.n_rows() > 0;
  bool has_study = !study.inputs.empty();
  bool passed = false;
  std::optional<std::string> locked_type;
  std::optional<int> locked_degree;
  std::optional<MetricMap> fit_metrics, uq_metrics;
  std::optional<OrderedMap<std::string, double>> sobol;
  try {
    if (!app_state_json.empty()) {
      const json state = json::parse(app_state_json);
      if (!state.is_object() || state.value("kind", "") != kStateKind)
        throw std::invalid_argument("the page's state is not one this application wrote");
      // A missing or non-integer version is refused, and so is any version above kStateVersion.
      if (!state.contains("version") || !state["version"].is_number_integer() ||
          state["version"].get<int>() > kStateVersion)
        throw std::invalid_argument("the page's state was written by a newer version of Tessaron");
      // at() throws when a key is missing. The catch below turns that into a ProjectError before
      // anything of the session changes.
      for (const auto& [k, v] : state.at("inputs").items()) inputs[k] = v;
      for (const auto& [k, v] : state.at("choices").items()) choices[k] = v;
      const json& d = state.at("design");
      rows = d.at("rows").get<std::vector<int>>();
      next_id = d.at("next_id").get<int>();
      // Row ids must be distinct and lie in [0, next_id). With next_id 3, the rows {0,2} pass
      // while {0,3} and {1,1} are refused. The size check comes first, so the quadratic count runs
      // over at most max_design_variables ids.
      if (rows.size() > limits_.max_design_variables) throw std::invalid_argument("too many design variables");
      for (int k : rows)
        if (k < 0 || k >= next_id || std::count(rows.begin(), rows.end(), k) != 1)
          throw std::invalid_argument("a design row that cannot be");
      design = table_or_null(d, "table");
      made_up = state.at("made_up_columns").get<std::set<std::string>>();
      // value() leaves these keys optional: a missing source name becomes empty and a missing
      // validation result becomes false.
      source_name = state.value("source_name", "");
      // Both the state and the file must say true. If the state says has_data but the file holds
      // no rows, the flag is false.
      has_data = state.value("has_data", has_data) && has_data;
      has_study = state.value("has_study", has_study) && has_study;
      passed = state.value("validation_passed", false);
      diagnostics = table_or_null(state, "diagnostics");
      samples = table_or_null(state, "new_samples");
      exported = table_or_null(state, "pod_export");
      if (const json& lock = state.at("locked_model"); !lock.is_null()) {
        locked_type = lock.at("type").get<std::string>();
        if (!lock.at("degree").is_null()) locked_degree = lock.at("degree").get<int>();
      }
      if (!state.at("fit_metrics").is_null()) fit_metrics = state_json::pairs_from_json(state["fit_metrics"]);
      if (!state.at("uq_metrics").is_null()) uq_metrics = state_json::pairs_from_json(state["uq_metrics"]);
      if (!state.at("fit_sobol").is_null()) {
        sobol.emplace();
        for (const auto& [k, cell] : state_json::pairs_from_json(state["fit_sobol"]))
          sobol->insert_or_assign(k, cell.as_double());
      }
    } else {
      // A project saved outside the application (the command line, a
      // script): its data with the study's roles, ready for diagnostics.
      for (const auto& [k, v] : inputs_)
        if (k == "num_rows" || k.rfind("ui_", 0) == 0 || k.rfind("var_", 0) == 0) inputs[k] = v;
      // From the current page this keeps only num_rows and keys starting with ui_ or var_. The
      // study then supplies the input and outcome columns, with the outcome null when the study
      // has none. The choices list every column of the separate source table, or of the study's
      // data when there is none.
      inputs["input_cols"] = study.inputs;
      inputs["outcome_col"] = study.outcome.empty() ? json(nullptr) : json(study.outcome);
      const DataTable& table = source ? *source : study.data;
      choices["input_cols"] = table.columns();
      choices["outcome_col"] = table.columns();
    }
  } catch (const project::ProjectError&) {
    // A ProjectError passes through unchanged. Any other decoding error is wrapped with a message
    // for the user, and the session has not been touched yet.
    throw;
  } catch (const std::exception& e) {
    throw project::ProjectError(std::string("The project's page state cannot be read: ") + e.what());
  }

  // The page's design rows give way to the project's.
  for (int k : active_row_ids_) pending_["remove"].push_back("row_container_" + std::to_string(k));
  // The removals above name the old row ids, so they have to be queued before active_row_ids_ is
  // replaced here.
  inputs_ = std::move(inputs);
  input_choices_ = std::move(choices);
  active_row_ids_ = std::move(rows);
  next_id_ = next_id;
  // One insert per restored row, in the stored order.
  for (int k : active_row_ids_)
    pending_["insert"].push_back({{"container", "variable_rows_container"}, {"node", design_row(k)}});
  final_generated_df_ = std::move(design);
  made_up_columns_ = std::move(made_up);
  source_name_ = std::move(source_name);
  // The source hash is kept only when the study names exactly one data source, and is empty
  // otherwise.
  source_sha256_ = study.data_sources.size() == 1 ? study.data_sources.front().sha256 : std::string();
  if (!has_data) uploaded_data_.reset();
  else uploaded_data_ = std::make_shared<const DataTable>(source ? std::move(*source) : study.data);
  study_instance_ = has_study ? std::make_shared<SimulationStudy>(std::move(study)) : nullptr;
  validation_passed_ = passed;
  diagnostic_table_ = std::move(diagnostics);
  new_samples_ = std::move(samples);
  locked_model_type_ = std::move(locked_type);
  locked_model_degree_ = locked_degree;
  fit_metrics_ = std::move(fit_metrics);
  fit_sobol_ = std::move(sobol);
  uq_metrics_ = std::move(uq_metrics);
  pod_export_data_ = std::move(exported);
  // Every version counter and the analysis epoch moves forward, so anything keyed to the old
  // values sees a change. Whatever was deferred for the replaced state is dropped.
  ++data_version_;
  ++report_version_;
  ++study_version_;
  ++fit_version_;
  ++lock_version_;
  ++analysis_epoch_;
  deferred_.clear();
  // The figures are drawn again from the stored results: no model is fitted.
  if (study_instance_ && study_instance_->pod_results && fit_metrics_) {
    try {
      study_instance_->visualise(false);
    } catch (const std::exception& e) {
      notify(std::string("The project's figures could not be drawn: ") + e.what(), "error");
    }
  }
  ++global_plot_trigger_;
  project_name_ = name;
  // saved_changes_ catches up with changes_, as after a save. A restore then adds one change, so
  // the two counts differ.
  saved_changes_ = changes_;
  if (unsaved) ++changes_;
  notify(unsaved ? "The unsaved work of '" + name + "' is restored. Save it to keep it." : "Project '" + name + "' opened.",
         "success", 4.0);
  return full_update(true);
}

// ---------------------------------------------------------------- save --

void Session::save_project(const fs::path& path) {
  std::lock_guard lock(mu_);
  touch();
  // If writing throws, the path, name and saved mark below stay as they were and the recovery copy
  // is kept.
  write_project(path, json::object());
  project_path_ = path;
  // The project takes its name from the chosen file, without the extension.
  project_name_ = name_of_file(path.filename().string());
  saved_changes_ = changes_;
  remove_recovery_files();
  notify("Project saved as " + path.filename().string() + ".", "success", 3.0);
  if (!closed_) push_event(flush());
}

std::optional<DownloadFile> Session::project_download() {
  // The caller holds the lock.
  TemporaryFile file("download-" + id_);
  try {
    write_project(file.path(), json::object());
    // The download is named after the current project name, and project_path_ is left unchanged.
    DownloadFile out{project_name_ + project::kExtension, "application/octet-stream", read_bytes(file.path())};
    // A download counts as a save, so the work is marked saved and the recovery copy is removed.
    saved_changes_ = changes_;
    remove_recovery_files();
    if (!closed_) push_event(flush());
    return out;
  } catch (const std::exception& e) {
    // Error messages name the download file instead of the temporary path.
    notify(naming(e.what(), file.path(), project_name_ + project::kExtension), "error", 10.0);
    if (!closed_) push_event(flush());
    return std::nullopt;
  }
}

json Session::rename_project(const std::string& name) {
  std::lock_guard lock(mu_);
  touch();
  // A name that is empty after cleaning changes nothing, so the old name and path stay.
  if (std::string clean = clean_name(name); !clean.empty()) {
    // A typed name ending in the extension loses it, so beam plus the extension becomes beam.
    if (clean.ends_with(project::kExtension)) clean = name_of_file(clean);
    project_name_ = clean;
    // A new name is a new file: the window's next Save asks where.
    project_path_.reset();
  }
  return flush();
}

// ---------------------------------------------------------------- open --

void Session::open_project(const fs::path& path) {
  {
    std::lock_guard lock(mu_);
    // Checked before reading, so no large file is loaded for nothing. It is checked again below,
    // because a job may start while the file is read without the lock.
    if (job_) throw project::ProjectError("An analysis is running: wait for it to end (or cancel it) before opening a project.");
  }
  // Read outside the lock: the page stays usable while a large file loads.
  SimulationStudy study;
  // If opening throws, the session has not been touched.
  project::OpenedProject opened = project::open(path, study);
  std::lock_guard lock(mu_);
  touch();
  if (job_) throw project::ProjectError("An analysis is running: wait for it to end (or cancel it) before opening a project.");
  const std::string name = name_of_file(path.filename().string());
  json update = apply_project(std::move(study), opened.extras.app_state_json, std::move(opened.extras.source_table),
                              name, /*unsaved=*/false);
  // The path is set only after apply_project succeeds. The opened work is saved work, so its
  // recovery copy goes.
  project_path_ = path;
  remove_recovery_files();
  if (!closed_) push_event(std::move(update));
}

json Session::on_project_upload(const std::string& filename, const std::string& content) {
  const std::string name = name_of_file(filename);
  SimulationStudy study;
  std::optional<project::OpenedProject> opened;
  std::string error;
  TemporaryFile file("upload-" + id_);
  // Storing and reading happen without the lock. Failures are kept in error and reported through
  // the returned update instead of thrown.
  try {
    {
      // The inner scope closes the stream, so the whole content is on disk before project::open
      // reads the file.
      std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) throw project::ProjectError("the file could not be stored for reading");
    }
    opened = project::open(file.path(), study);
  } catch (const std::exception& e) {
    error = naming(e.what(), file.path(), clean_name(filename));
  }
  std::lock_guard lock(mu_);
  touch();
  // A running analysis is checked only when reading succeeded, so a read error is reported as it
  // stands.
  if (opened && job_) error = "An analysis is running: wait for it to end (or cancel it) before opening a project.";
  if (!error.empty()) {
    notify(error, "error", 10.0);
    return flush();
  }
  try {
    json update = apply_project(std::move(study), opened->extras.app_state_json,
                                std::move(opened->extras.source_table), name, /*unsaved=*/false);
    // An uploaded project has no file on disk, so the window's next Save asks where.
    project_path_.reset();
    remove_recovery_files();
    return update;
  } catch (const std::exception& e) {
    // apply_project throws before changing anything, so a failure here leaves the session as it
    // was.
    notify("Could not open the project '" + clean_name(filename) + "': " + e.what(), "error", 10.0);
    return flush();
  }
}

void Session::report_error(const std::string& text) {
  std::lock_guard lock(mu_);
  notify(text, "error", 10.0);
  if (!closed_) push_event(flush());
}

// ---------------------------------------------------------------- recovery --

void Session::set_recovery_file(fs::path file) {
  std::lock_guard lock(mu_);
  recovery_file_ = std::move(file);
}

void Session::write_recovery() {
  std::lock_guard lock(mu_);
  write_recovery_locked();
}

void Session::write_recovery_locked() {
  // The caller holds the lock. Nothing is written without a recovery path or after the session
  // closed, and work with no unsaved changes loses its copy instead.
  if (recovery_file_.empty() || closed_) return;
  if (!dirty()) {
    remove_recovery_files();
    return;
  }
  // An equal count means the copy already holds these changes. remove_recovery_files resets the
  // count, so the next unsaved change is written again.
  if (recovered_changes_ == changes_) return;
  try {
    fs::create_directories(recovery_file_.parent_path());
    json note = {{"name", project_name_},
                 {"path", project_path_ ? json(project_path_->string()) : json(nullptr)}};
    write_project(recovery_file_, json::object());
    recovery::write_note(recovery_file_, note);
    // The count is recorded only after the project and the note are both written, so a failure is
    // retried on the next call.
    recovered_changes_ = changes_;
  } catch (const std::exception& e) {
    // A failed copy is only logged, and the session carries on.
    std::cerr << "tessaron: the recovery copy " << recovery_file_.string() << " could not be written: " << e.what()
              << std::endl;
  }
}

void Session::drop_recovery() {
  std::lock_guard lock(mu_);
  remove_recovery_files();
}

void Session::remove_recovery_files() {
  if (recovery_file_.empty()) return;
  recovery::remove_copy(recovery_file_);
  // Resetting makes the next dirty state write a fresh copy.
  recovered_changes_.reset();
}

json Session::restore_recovery(const fs::path& file, const std::string& name, const std::optional<fs::path>& original) {
  {
    std::lock_guard lock(mu_);
    // Checked before and after reading, as in open_project.
    if (job_) throw project::ProjectError("An analysis is running: wait for it to end (or cancel it) before restoring.");
  }
  SimulationStudy study;
  project::OpenedProject opened = project::open(file, study);
  std::lock_guard lock(mu_);
  touch();
  if (job_) throw project::ProjectError("An analysis is running: wait for it to end (or cancel it) before restoring.");
  json update = apply_project(std::move(study), opened.extras.app_state_json, std::move(opened.extras.source_table),
                              name.empty() ? std::string("Untitled") : clean_name(name), /*unsaved=*/true);
  // The original path may be empty. When it is set, the next Save goes back to the file the work
  // came from.
  project_path_ = original;
  // The restored work is unsaved: it gets this process's own copy at once.
  write_recovery_locked();
  return update;
}

}  // namespace tessaron::app
