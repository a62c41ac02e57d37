// One browser session of the page: its reactive cells and their effects.
//
// The page reports input changes, button presses and uploads; the session
// applies the effects those trigger (resets, a new study, an analysis), then
// renders every output afresh and answers with the outputs whose content
// changed, plus notifications, input updates, a modal and fragments to insert
// or remove (an Update, see update.hpp). Outputs that contain inputs carry a
// key of what they depend on, so a rebuild replaces their inputs and resets
// their values, while a change of the user's own selection does not.
//
// Long work (the model fit and the bootstrap) runs on a worker thread on a
// copy of the study; the session stays usable meanwhile, and the result is
// applied when it ends unless a reset made it stale. Updates that arise on
// the worker reach the page through the session's event stream.
//
// The session can be kept in a project file (session_project.cpp): the
// study and the uploaded table go to the library's project format, the
// page's own state beside them as JSON. The session counts its changes, so
// it knows whether there is unsaved work, and keeps a recovery copy of that
// work in a file the server names.
//
// Every public member locks the session; sessions share nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server/plot_size.hpp"
#include "app/server/session_limits.hpp"
#include "app/server/ui.hpp"
#include "tessaron/base/ordered_map.hpp"
#include "tessaron/data/table.hpp"
#include "tessaron/study/core.hpp"

namespace tessaron::app {

using json = nlohmann::json;

/// A file the session hands to the browser.
struct DownloadFile {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

/// One rendered plot.
struct PlotImage {
  std::vector<unsigned char> png;
};

class Session {
 public:
  Session(std::string id, SessionLimits limits);
  Session(std::string id, std::size_t upload_limit_bytes)
      : Session(std::move(id), SessionLimits{.upload_limit_bytes = upload_limit_bytes}) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }

  /// The first update: every output, the first design row.
  json start();
  /// An input's new value (from the page).
  json on_input(const std::string& input_id, const json& value);
  /// A button press.
  json on_click(const std::string& button_id);
  /// An uploaded file for the file input `upload_csv`.
  json on_upload(const std::string& filename, const std::string& content);
  /// An upload that was stopped while it arrived because it passed the
  /// upload limit (`size` when it was announced): a notification, no change.
  json on_upload_too_large(const std::string& filename, std::optional<std::size_t> size);
  [[nodiscard]] const SessionLimits& limits() const { return limits_; }

  /// The PNG of a plot output at a version the page was given, drawn for
  /// `place` (the figure's own size when absent); empty when the output
  /// shows nothing (or the version is no longer current).
  std::optional<PlotImage> plot_png(const std::string& output_id, std::uint64_t version,
                                    std::optional<PlotPlace> place = std::nullopt);
  /// A download's file; empty when there is nothing to download.
  std::optional<DownloadFile> download(const std::string& download_id);

  /// The number the next update will carry; every update before it has
  /// been handed out (in an answer or to the event stream).
  [[nodiscard]] std::uint64_t next_seq() const {
    std::lock_guard lock(mu_);
    return seq_;
  }
  /// What a page that lacks update `from_seq` (and perhaps later ones) needs
  /// to carry on: {"updates": [...]} with the kept updates from `from_seq`
  /// on, in order; or, when those are no longer kept, {"full": true,
  /// "updates": [u]} with one update that re-sends every output, the current
  /// value and choices of every input, the busy state of the task buttons
  /// and the removal of progress notifications that no longer apply. The
  /// page applies `u` in place of everything before it.
  json resync(std::uint64_t from_seq);

  /// Waits up to `timeout` for updates produced outside a request (worker
  /// threads); returns them in order (empty on time-out or close).
  std::vector<json> wait_events(std::chrono::milliseconds timeout);
  /// Stops running work and wakes the event stream (the session is closing).
  void close();
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// Seconds since the last request.
  [[nodiscard]] double idle_seconds() const;
  /// Whether a fit or bootstrap is running.
  [[nodiscard]] bool busy() const;

  /// Waits until no worker runs (tests and shutdown).
  void join_worker();

  // ---- project files ----
  struct ProjectStatus {
    std::string name;                            ///< the project's name ("Untitled" before a save)
    bool dirty = false;                          ///< changed since it was last saved or opened
    std::optional<std::filesystem::path> path;   ///< the file it was saved to or opened from (window)
  };
  [[nodiscard]] ProjectStatus project_status() const;
  /// Saves the session to `path`, a file the user chose, and names the
  /// project after it; the page hears of it through the event stream.
  /// Throws project::ProjectError (the session is unchanged then).
  void save_project(const std::filesystem::path& path);
  /// Opens the project at `path`, a file the user chose, in place of the
  /// session's state; the page is re-rendered through the event stream.
  /// Throws project::ProjectError (the session is unchanged then).
  void open_project(const std::filesystem::path& path);
  /// A project file uploaded from the page (browser): the update; a
  /// notification says why a file was refused.
  json on_project_upload(const std::string& filename, const std::string& content);
  /// A new name for the project (Save as in the browser): the update.
  json rename_project(const std::string& name);
  /// Shows an error notification on the page (through the event stream).
  void report_error(const std::string& text);

  // ---- recovery copies ----
  /// The file the session's recovery copy goes to (empty: none).
  void set_recovery_file(std::filesystem::path file);
  /// Writes the recovery copy when there is unsaved work that changed since
  /// the last copy, and removes it when there is none. Failures are logged.
  void write_recovery();
  /// Removes the recovery copy (the work was saved or discarded).
  void drop_recovery();
  /// Opens the recovery copy `file` left by an ended process as this
  /// session's unsaved work under its project's name and file; the update.
  /// Throws project::ProjectError.
  json restore_recovery(const std::filesystem::path& file, const std::string& name,
                        const std::optional<std::filesystem::path>& original);

 private:
  // ---- cells of the session ----
  // Experimental Design
  std::vector<int> active_row_ids_{0};
  int next_id_ = 1;
  std::shared_ptr<const DataTable> final_generated_df_;
  // Data and diagnostics
  std::shared_ptr<const DataTable> uploaded_data_;
  std::set<std::string> made_up_columns_;  // columns named after their position (blank header)
  bool validation_passed_ = false;
  std::shared_ptr<const DataTable> new_samples_;
  std::shared_ptr<const DataTable> diagnostic_table_;
  std::shared_ptr<SimulationStudy> study_instance_;
  // Analysis
  std::optional<std::string> locked_model_type_;
  std::optional<int> locked_model_degree_;
  using MetricMap = std::vector<std::pair<std::string, Cell>>;
  std::optional<MetricMap> fit_metrics_;  // "Sobol Indices" holds the map's bracketed text (or a missing cell)
  std::optional<OrderedMap<std::string, double>> fit_sobol_;  // the map behind "Sobol Indices"
  std::optional<MetricMap> uq_metrics_;
  std::shared_ptr<const DataTable> pod_export_data_;
  std::int64_t global_plot_trigger_ = 0;

  // Versions of the cells that outputs depend on (bumped on every write).
  std::uint64_t data_version_ = 0, report_version_ = 0, study_version_ = 0, fit_version_ = 0, lock_version_ = 0;

  // ---- the page's inputs as last reported (or set by the server) ----
  std::map<std::string, json> inputs_;
  [[nodiscard]] const json& input(const std::string& id) const;
  [[nodiscard]] std::vector<std::string> input_strings(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> input_string(const std::string& id) const;
  [[nodiscard]] std::optional<double> input_number(const std::string& id) const;

  // ---- the update being built ----
  json pending_ = json::object();
  std::map<std::string, json> sent_outputs_;
  std::uint64_t seq_ = 0;
  // The latest updates handed out, oldest first, for a page that lost one.
  std::deque<json> history_;
  // Choices the server set for inputs (selectors whose options it changes).
  std::map<std::string, json> input_choices_;
  void notify(const std::string& text, const std::string& type = "message", std::optional<double> duration = 5.0,
              const std::string& id = "", bool cancellable = false);
  void remove_notification(const std::string& id);
  void show_modal(const std::string& title, const std::vector<std::string>& items);
  void update_input(const std::string& id, json change);
  void set_busy(const std::string& button_id, bool busy);
  /// Renders every output, loops over effects of rebuilt inputs, and returns
  /// the accumulated update (the caller holds the lock).
  json flush();
  void push_event(json update);

  // ---- outputs ----
  struct OutputDef {
    std::string id;
    std::string parent;  // "" for top level
    std::function<json()> render;
  };
  std::vector<OutputDef> outputs_;
  void define_outputs();
  // Plot registry: output id -> (dependency key, version, renderer).
  struct PlotSource {
    std::string key;
    std::uint64_t version = 0;
    int height_px = 0;
    std::function<std::shared_ptr<figure::Figure>()> make;
    // Images drawn for this version, by place ("" for the figure's own size).
    std::map<std::string, PlotImage> cache;
  };
  std::map<std::string, PlotSource> plots_;
  /// A plot node for output `id` whose image is drawn by `make` when the
  /// page asks for it; a new `key` means a new image (a new URL).
  json plot_node(const std::string& id, const std::string& key, int height_px,
                 std::function<std::shared_ptr<figure::Figure>()> make);
  json study_plot_node(const std::string& id, const std::string& plot_key, int height_px);

  // ---- Experimental Design ----
  json design_row(int k) const;
  void on_add_variable();
  void on_remove_variable(int k);
  void on_generate();
  json render_design_preview();
  json render_design_download();

  // ---- upload, selectors, study, resets ----
  void apply_upload(std::shared_ptr<const DataTable> table);
  void update_column_selectors();
  void update_study();
  void reset_core_data_state();
  void reset_analysis_results();
  void on_restart();
  [[nodiscard]] bool selection_conflict() const;
  [[nodiscard]] std::optional<diagnostics::SufficiencyThresholds> thresholds() const;
  [[nodiscard]] std::vector<std::string> selected_inputs() const;
  [[nodiscard]] std::string selected_outcome() const;
  json warning_card(const std::string& message) const;

  // ---- Simulation Diagnostics ----
  void on_run_diagnostics();
  void on_refine();
  json render_selection_error();
  json render_validation_status();
  json render_preview_card();
  json render_report();
  json render_remediation();
  json render_new_samples_download();
  json render_viz_content();
  json render_viz_summary();
  json render_viz_badge();
  json render_viz_variable_plot();
  json render_viz_coverage();
  json render_viz_state();

  // ---- Model Fit ----
  void on_run_fit();
  void handle_mutual_exclusivity();
  [[nodiscard]] OrderedMap<std::string, Cell> slider_slice_values(const std::vector<std::string>& pois,
                                                                  const std::vector<std::string>& nuisances) const;
  json render_fit_warnings();
  json render_fit_main();
  json render_context_note();
  json render_fit_results();
  json render_sobol();
  json render_equation();
  json render_fit_stats();

  // ---- PoD Explorer ----
  void realtime_slice_update();
  void realtime_threshold_update();
  json render_explorer_warnings();
  json render_explorer_main();
  json render_slice_sliders();
  json render_explorer_results();

  // ---- UQ Analysis ----
  void on_run_uq();
  json render_uq_warnings();
  json render_uq_main();
  json render_uq_results();
  json render_uq_stats();
  [[nodiscard]] std::optional<DownloadFile> excel_report() const;
  /// The study's PDF report; takes the lock only to copy the study.
  [[nodiscard]] std::optional<DownloadFile> pdf_report();

  // ---- project ----
  std::string project_name_ = "Untitled";
  std::optional<std::filesystem::path> project_path_;
  std::string source_name_;  // the name of the uploaded file
  std::string source_sha256_;  // the SHA-256 of its bytes (empty when not known)
  /// The uploaded file as a study records it; absent without one.
  [[nodiscard]] std::optional<DataSource> upload_source() const;
  // Changes of the session's state, and their count at the last save (or
  // open) and at the last recovery copy.
  std::uint64_t changes_ = 0, saved_changes_ = 0;
  std::optional<std::uint64_t> recovered_changes_;  // the changes the recovery copy on disk holds
  json sent_project_;
  std::filesystem::path recovery_file_;
  [[nodiscard]] bool dirty() const { return changes_ != saved_changes_; }
  [[nodiscard]] json project_json() const;
  /// The page's own state as JSON (for the project file).
  [[nodiscard]] json app_state() const;
  /// Writes the project (with `extra` merged into the page's state).
  void write_project(const std::filesystem::path& path, const json& extra) const;
  /// Replaces the session's state by an opened project's; the full update.
  json apply_project(SimulationStudy study, const std::string& app_state_json, std::optional<DataTable> source,
                     const std::string& name, bool unsaved);
  /// An update that re-sends every output, the value of every input the
  /// session knows (`all_inputs`: also those outside outputs) and the state
  /// of running work.
  json full_update(bool all_inputs);
  void remove_recovery_files();
  /// The project file's bytes for a download; the work counts as saved.
  std::optional<DownloadFile> project_download();
  void write_recovery_locked();

  // ---- long work on a worker thread ----
  struct Job {
    std::string kind;  // "fit" or "uq"
    std::uint64_t epoch = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string toast_id;   // its progress notification, removed when it ends
    std::string button_id;  // its button, busy while it runs
  };
  std::optional<Job> job_;
  std::thread worker_;
  std::uint64_t analysis_epoch_ = 0;  // bumped by every reset that makes running work stale
  std::vector<std::function<void()>> deferred_;  // effects that waited for the worker
  std::optional<MetricMap> uq_backup_;
  std::shared_ptr<const DataTable> export_backup_;
  /// Runs `work` on a worker thread with a copy of the study; the function it
  /// returns is applied under the session's lock unless a reset made the
  /// work stale, and the resulting update goes to the event stream.
  void start_job(Job job, std::function<std::function<void()>(SimulationStudy&)> work,
                 std::shared_ptr<SimulationStudy> copy);
  /// Queues an update made on a worker thread (takes the lock).
  void push_from_worker(json update);
  void run_deferred();

  // ---- plumbing ----
  std::string id_;
  SessionLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable events_cv_;
  std::deque<json> events_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_seen_;
  void touch();
  /// The href of a download or plot of this session.
  [[nodiscard]] std::string url(const std::string& path) const;
};

}  // namespace tessaron::app
