// The session's plumbing: inputs, the update being built, outputs and their
// rendering, plots, downloads, the event stream and the worker thread. The
// tabs' effects and outputs live in session_*.cpp.
#include "app/server/session.hpp"

#include <cmath>
#include <algorithm>
#include <functional>

#include "app/server/excel_report.hpp"
#include "figure/figure.hpp"
#include "tessaron/data/csv.hpp"

namespace tessaron::app {

namespace {
// Static storage, so that input() can return a reference to it for an id the session has never
// heard of.
const json kNull = nullptr;
// flush re-renders at most this many times; when rebuilt inputs still trigger effects in the last
// round, the update is sent as it stands.
constexpr int kMaxEffectRounds = 4;
// Updates kept for a page that lost some: many more than a page can miss
// while it notices a gap (a second or two), few enough to cost little.
constexpr std::size_t kHistoryLength = 256;
// Notifications that stand for running work; a full re-render removes them
// when no work runs.
const char* const kWorkNotifications[] = {"fit_toast", "spec_toast", "uq_toast"};
// full_update sets the busy flag of each of these, true only for the button of the job now
// running.
const char* const kTaskButtons[] = {"btn_run_fit", "btn_run_uq"};
}  // namespace

// Only sets state: outputs are rendered later, by flush or full_update, in the order
// define_outputs puts them into outputs_.
Session::Session(std::string id, SessionLimits limits)
    : id_(std::move(id)), limits_(limits), last_seen_(std::chrono::steady_clock::now()) {
  // Static inputs of the page with their initial values.
  inputs_["num_rows"] = 100;
  // Inputs of the first design row, whose id 0 is already in active_row_ids_.
  inputs_["var_name_0"] = "";
  inputs_["var_min_0"] = 0;
  inputs_["var_max_0"] = 10;
  // Nothing is selected at first: an empty column list and a null outcome.
  inputs_["input_cols"] = json::array();
  inputs_["outcome_col"] = nullptr;
  // Initial values of the ui_ inputs; on_input resets the core data state whenever any ui_ input
  // changes.
  inputs_["ui_max_gap"] = 0.2;
  inputs_["ui_min_r2"] = 0.5;
  inputs_["ui_avg_cv"] = 0.15;
  inputs_["ui_max_cv"] = 0.3;
  define_outputs();
}

// close() comes first: it sets closed_ and the cancel flag, so a running worker skips applying its
// result and pushing an event; join_worker then waits for it.
Session::~Session() {
  close();
  join_worker();
}

// Takes no lock: every caller shown here already holds mu_.
void Session::touch() { last_seen_ = std::chrono::steady_clock::now(); }

double Session::idle_seconds() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_seen_).count();
}

bool Session::busy() const {
  std::lock_guard lock(mu_);
  return job_.has_value();
}

// For example id "abc" and path "plot/x/3.png" give "/session/abc/plot/x/3.png".
std::string Session::url(const std::string& path) const { return "/session/" + id_ + "/" + path; }

// ---------------------------------------------------------------- inputs --

const json& Session::input(const std::string& id) const {
  // Uses find, not operator[], so asking for an unknown id adds no entry.
  auto it = inputs_.find(id);
  return it == inputs_.end() ? kNull : it->second;
}

// An array keeps only its string elements, so ["a", 1, "b"] gives {"a", "b"}; a single string
// gives one element; any other value gives an empty list.
std::vector<std::string> Session::input_strings(const std::string& id) const {
  std::vector<std::string> out;
  const json& v = input(id);
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v.is_string()) {
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Only a string counts; a number is not turned into text.
std::optional<std::string> Session::input_string(const std::string& id) const {
  const json& v = input(id);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A finite number is taken as is, and a string such as "2.5" goes through parse_number; NaN,
// infinities and unparsable text give nullopt.
std::optional<double> Session::input_number(const std::string& id) const {
  const json& v = input(id);
  if (v.is_number()) {
    double x = v.get<double>();
    if (std::isfinite(x)) return x;
    return std::nullopt;
  }
  if (v.is_string()) {
    if (auto x = parse_number(v.get<std::string>()); x && std::isfinite(*x)) return x;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- update --

void Session::notify(const std::string& text, const std::string& type, std::optional<double> duration,
                     const std::string& id, bool cancellable) {
  json n = {{"text", text}, {"type", type}};
  // With no duration the field is sent as null.
  n["duration"] = duration ? json(*duration) : json(nullptr);
  // An id is attached only when given, so that remove_notification can name the notification
  // later.
  if (!id.empty()) n["id"] = id;
  if (cancellable) n["cancellable"] = true;
  // A missing key in pending_ becomes an array on the first push_back, so notifications pile up in
  // order within one update.
  pending_["notifications"].push_back(std::move(n));
}

void Session::remove_notification(const std::string& id) { pending_["remove_notifications"].push_back(id); }

void Session::show_modal(const std::string& title, const std::vector<std::string>& items) {
  // Overwrites: only the last modal of an update reaches the page.
  pending_["modal"] = {{"title", title}, {"items", items}};
}

// The value and the choices are also kept in the session, so that full_update can send them again;
// a later change of the same id within one update replaces the earlier one.
void Session::update_input(const std::string& id, json change) {
  if (change.contains("value")) inputs_[id] = change["value"];
  if (change.contains("choices")) input_choices_[id] = change["choices"];
  pending_["inputs"][id] = std::move(change);
}

void Session::set_busy(const std::string& button_id, bool busy) { pending_["busy"][button_id] = busy; }

// Widgets inside an output: their ids and initial values, depth first.
static void collect_widgets(const json& node, std::vector<std::pair<std::string, json>>& out) {
  // Only objects that have "w", "id" and "value" and are one of the five value-holding kinds
  // count; children are searched under "k".
  if (!node.is_object()) return;
  if (node.contains("w") && node.contains("id") && node.contains("value")) {
    const std::string w = node["w"].get<std::string>();
    if (w == "select" || w == "multiselect" || w == "slider" || w == "numeric" || w == "checkbox")
      out.emplace_back(node["id"].get<std::string>(), node["value"]);
  }
  if (node.contains("k"))
    for (const auto& child : node["k"]) collect_widgets(child, out);
}

// The caller holds mu_. Each round renders every output and compares it with what was last sent.
json Session::flush() {
  json outputs = json::object();
  std::vector<std::string> order;
  for (int round = 0; round < kMaxEffectRounds; ++round) {
    std::vector<std::pair<std::string, json>> rebuilt_inputs;
    std::map<std::string, bool> resent;
    // A child can find its parent in `resent` only when the parent comes earlier in outputs_.
    for (const auto& def : outputs_) {
      json content = def.render();
      // A child whose parent was rebuilt lost its element: send it again.
      bool parent_resent = !def.parent.empty() && resent.count(def.parent) && resent[def.parent];
      auto it = sent_outputs_.find(def.id);
      bool changed = it == sent_outputs_.end() || it->second != content || parent_resent;
      resent[def.id] = changed;
      if (!changed) continue;
      // An unchanged child re-sent because of its parent keeps its inputs' values.
      bool content_changed = it == sent_outputs_.end() || it->second != content;
      if (content_changed) {
        // Only widgets of content that really changed start over at their initial values.
        collect_widgets(content, rebuilt_inputs);
        // Inputs that were in the old content and are gone no longer exist.
        if (it != sent_outputs_.end()) {
          std::vector<std::pair<std::string, json>> before, after;
          collect_widgets(it->second, before);
          collect_widgets(content, after);
          // A widget that disappeared from an output's content loses its input value, so it does
          // not linger in inputs_.
          for (const auto& [gone, v] : before) {
            bool kept = std::any_of(after.begin(), after.end(), [&](const auto& w) { return w.first == gone; });
            if (!kept) inputs_.erase(gone);
          }
        }
      }
      sent_outputs_[def.id] = content;
      // An output re-rendered in a later round keeps its first place in `order` but carries its
      // latest content.
      if (!outputs.contains(def.id)) order.push_back(def.id);
      outputs[def.id] = std::move(content);
    }
    // A rebuilt widget starts at its initial value; where that differs from
    // what the session knew, the input has changed and its effects run.
    bool any_effect = false;
    for (auto& [input_id, value] : rebuilt_inputs) {
      // No effect when the initial value equals what the session knew, e.g. a slider rebuilt at
      // 0.5 that was already 0.5.
      if (input(input_id) == value) continue;
      inputs_[input_id] = value;
      any_effect = true;
      if (input_id == "pod_pois" || input_id == "pod_nuisance") {
        handle_mutual_exclusivity();
        reset_analysis_results();
      } else if (input_id.rfind("slice_", 0) == 0) {
        realtime_slice_update();
      } else if (input_id == "pod_threshold_slider") {
        realtime_threshold_update();
      }
    }
    // A round whose rebuilt widgets changed nothing ends the loop.
    if (!any_effect) break;
  }
  // Everything queued since the last update (notifications, inserts, input changes) goes out with
  // the rendered outputs.
  json update = std::move(pending_);
  pending_ = json::object();
  if (!outputs.empty()) {
    json list = json::array();
    for (const auto& id : order) list.push_back({{"id", id}, {"node", outputs[id]}});
    update["outputs"] = std::move(list);
  }
  // The project status is sent only when it differs from what the page last received.
  if (json project = project_json(); project != sent_project_) {
    sent_project_ = project;
    update["project"] = std::move(project);
  }
  update["seq"] = seq_++;
  // Every update is kept for resync, the oldest dropped beyond kHistoryLength.
  history_.push_back(update);
  if (history_.size() > kHistoryLength) history_.pop_front();
  return update;
}

json Session::resync(std::uint64_t from_seq) {
  std::lock_guard lock(mu_);
  touch();
  // For example, with history holding updates 10 to 265 and seq_ 266: from_seq 12 returns updates
  // 12 to 265, and from_seq 5 falls back to a full update. A from_seq of at least seq_ gives an
  // empty list.
  const bool kept = from_seq >= seq_ || (!history_.empty() && history_.front()["seq"].get<std::uint64_t>() <= from_seq);
  if (kept) {
    json updates = json::array();
    for (const auto& u : history_)
      if (u["seq"].get<std::uint64_t>() >= from_seq) updates.push_back(u);
    return json{{"updates", std::move(updates)}};
  }
  // The full update also takes a new sequence number and enters the history.
  return json{{"full", true}, {"updates", json::array({full_update(false)})}};
}

// Called with mu_ held. It refreshes sent_outputs_, so the next flush sends only what changed
// after this.
json Session::full_update(bool all_inputs) {
  // Every output again, each input as the session knows it (a rebuilt
  // widget would otherwise start at its initial value), and the state of
  // running work.
  json outputs = json::array();
  json inputs = json::object();
  for (const auto& def : outputs_) {
    json content = def.render();
    std::vector<std::pair<std::string, json>> widgets;
    collect_widgets(content, widgets);
    for (const auto& [id, initial] : widgets) {
      auto it = inputs_.find(id);
      // A widget inside an output gets the session's value when the session knows one; otherwise
      // the page keeps the widget's initial value.
      if (it != inputs_.end()) inputs[id]["value"] = it->second;
    }
    sent_outputs_[def.id] = content;
    outputs.push_back({{"id", def.id}, {"node", std::move(content)}});
  }
  if (all_inputs)
    for (const auto& [id, value] : inputs_) inputs[id]["value"] = value;
  // Inputs whose choices the server changed get those choices back, together with their current
  // value.
  for (const auto& [id, choices] : input_choices_) {
    inputs[id]["choices"] = choices;
    inputs[id]["value"] = input(id);
  }
  for (const char* button : kTaskButtons) pending_["busy"][button] = job_ && job_->button_id == button;
  for (const char* toast : kWorkNotifications) {
    // A running fit also keeps spec_toast; any other work notification is removed.
    const bool running = job_ && (job_->toast_id == toast || (job_->kind == "fit" && std::string(toast) == "spec_toast"));
    if (!running) pending_["remove_notifications"].push_back(toast);
  }
  // Anything already pending is merged into the full update rather than lost.
  json update = std::move(pending_);
  pending_ = json::object();
  update["outputs"] = std::move(outputs);
  update["inputs"] = std::move(inputs);
  update["full"] = true;
  // Recorded as sent, so the next flush does not send the project status again.
  sent_project_ = project_json();
  update["project"] = sent_project_;
  update["seq"] = seq_++;
  history_.push_back(update);
  if (history_.size() > kHistoryLength) history_.pop_front();
  return update;
}

// Takes no lock: the caller holds mu_, as the worker does.
void Session::push_event(json update) {
  events_.push_back(std::move(update));
  events_cv_.notify_all();
}

std::vector<json> Session::wait_events(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Wakes early on close or on queued events; otherwise returns after the time-out with whatever
  // is queued, possibly nothing.
  events_cv_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
  std::vector<json> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void Session::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Sets the running job's cancel flag when it has one.
  if (job_ && job_->cancel) job_->cancel->store(true);
  events_cv_.notify_all();
}

// ---------------------------------------------------------------- events --

json Session::start() {
  std::lock_guard lock(mu_);
  touch();
  // Cleared, so every output and the project status count as changed and are all sent.
  sent_outputs_.clear();
  sent_project_ = nullptr;
  // The first design row exists from the start (its id is already active).
  pending_["insert"].push_back({{"container", "variable_rows_container"}, {"node", design_row(0)}});
  return flush();
}

json Session::on_input(const std::string& input_id, const json& value) {
  std::lock_guard lock(mu_);
  touch();
  // An unchanged value triggers no effect and counts no change, but still answers with a flush,
  // which takes a sequence number.
  if (input(input_id) == value) return flush();
  inputs_[input_id] = value;
  // Counting changes is what makes dirty() report unsaved work.
  ++changes_;
  if (input_id == "input_cols" || input_id == "outcome_col") {
    update_study();
    reset_core_data_state();
  } else if (input_id.rfind("ui_", 0) == 0) {
    reset_core_data_state();
  } else if (input_id == "num_rows") {
    final_generated_df_.reset();
  } else if (input_id == "pod_pois" || input_id == "pod_nuisance") {
    handle_mutual_exclusivity();
    reset_analysis_results();
  } else if (input_id.rfind("slice_", 0) == 0) {
    // While a job runs, slice and threshold updates wait in deferred_ and run in order when the
    // worker ends.
    if (job_) deferred_.push_back([this] { realtime_slice_update(); });
    else realtime_slice_update();
  } else if (input_id == "pod_threshold_slider") {
    if (job_) deferred_.push_back([this] { realtime_threshold_update(); });
    else realtime_threshold_update();
  }
  return flush();
}

json Session::on_click(const std::string& button_id) {
  std::lock_guard lock(mu_);
  touch();
  // Every other button press counts as a change, even one that turns out to do nothing.
  if (button_id != "cancel_job") ++changes_;
  if (button_id == "add_variable_btn") {
    on_add_variable();
  } else if (button_id.rfind("remove_", 0) == 0) {
    try {
      // "remove_3" gives row 3; a suffix with no leading digits makes stoi throw, and the press is
      // ignored.
      on_remove_variable(std::stoi(button_id.substr(7)));
    } catch (const std::exception&) {
    }
  } else if (button_id == "generate_btn") {
    on_generate();
  } else if (button_id == "btn_run_diagnostics") {
    on_run_diagnostics();
  } else if (button_id == "btn_refine") {
    on_refine();
  } else if (button_id == "btn_restart") {
    on_restart();
  } else if (button_id == "btn_run_fit") {
    // A second press while a job runs starts nothing.
    if (!job_) on_run_fit();
  } else if (button_id == "btn_run_uq") {
    if (!job_) on_run_uq();
  } else if (button_id == "cancel_job") {
    if (job_ && job_->cancel) job_->cancel->store(true);
  }
  return flush();
}

// ---------------------------------------------------------------- plots --

json Session::plot_node(const std::string& id, const std::string& key, int height_px,
                        std::function<std::shared_ptr<figure::Figure>()> make) {
  // operator[] creates the entry on first use.
  PlotSource& src = plots_[id];
  // A new key, or no renderer yet, bumps the version, and with it the URL, and drops cached
  // images; the same key keeps both, so the page reuses its image.
  if (src.key != key || !src.make) {
    src.key = key;
    ++src.version;
    src.make = std::move(make);
    src.cache.clear();
  }
  src.height_px = height_px;
  return ui::plot(id, url("plot/" + id + "/" + std::to_string(src.version) + ".png"), height_px);
}

json Session::study_plot_node(const std::string& id, const std::string& plot_key, int height_px) {
  std::shared_ptr<figure::Figure> fig;
  if (study_instance_) {
    auto it = study_instance_->plots.find(std::string(plot_key));
    if (it != study_instance_->plots.end()) fig = it->second;
  }
  if (!fig) {
    // With no figure the entry goes, so requests for its older URLs fail in plot_png.
    plots_.erase(id);
    return ui::plot(id, "", height_px);
  }
  // The figure object itself identifies the drawing: a redraw makes a new one.
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(fig.get())) + "/" +
                    std::to_string(global_plot_trigger_);
  // The lambda holds the figure's shared_ptr, keeping it alive as long as the plot source.
  return plot_node(id, key, height_px, [fig] { return fig; });
}

std::optional<PlotImage> Session::plot_png(const std::string& output_id, std::uint64_t version,
                                           std::optional<PlotPlace> place) {
  std::function<std::shared_ptr<figure::Figure>()> make;
  int height_px = 0;
  // The key joins the width and the pixel ratio with "@"; "" stands for the figure's own size.
  const std::string place_key =
      place ? std::to_string(place->css_width) + "@" + std::to_string(place->pixel_ratio) : std::string();
  {
    std::lock_guard lock(mu_);
    touch();
    auto it = plots_.find(output_id);
    // An unknown output or an outdated version gives nothing.
    if (it == plots_.end() || it->second.version != version || !it->second.make) return std::nullopt;
    auto hit = it->second.cache.find(place_key);
    if (hit != it->second.cache.end()) {
      // An empty cached image records a failed draw, so it is not drawn again.
      if (hit->second.png.empty()) return std::nullopt;
      return hit->second;
    }
    // The renderer and the height are copied so the drawing can happen without mu_.
    make = it->second.make;
    height_px = it->second.height_px;
  }
  // Drawing happens outside the lock: the renderer holds its own copies.
  std::shared_ptr<figure::Figure> fig;
  // A renderer that throws counts as showing nothing.
  try {
    fig = make();
  } catch (const std::exception&) {
    fig.reset();
  }
  PlotImage image;
  if (fig) {
    try {
      if (place) {
        // Laid out anew for the card's size: the tight layout is computed
        // for the size and resolution it is drawn at.
        const PlotRender r = plot_render_for(fig->width(), fig->height(), height_px, *place);
        image.png = fig->to_png(r.dpi, figure::RenderSize{r.width_in, r.height_in});
      } else {
        image.png = fig->to_png();
      }
    } catch (const std::exception&) {
      image.png.clear();
    }
  }
  // While drawing, the plot may have moved to a newer version; the image is cached only when the
  // version still matches.
  std::lock_guard lock(mu_);
  auto it = plots_.find(output_id);
  if (it != plots_.end() && it->second.version == version) {
    // A few places per image (a resized window, a card shown full screen).
    if (it->second.cache.size() >= 4) it->second.cache.clear();
    it->second.cache[place_key] = image;
  }
  if (image.png.empty()) return std::nullopt;
  return image;
}

// ---------------------------------------------------------------- downloads --

std::optional<DownloadFile> Session::download(const std::string& download_id) {
  // The PDF takes a while to draw: it works on a copy, outside the lock.
  if (download_id == "download_pdf_report") return pdf_report();
  std::lock_guard lock(mu_);
  touch();
  // A table that does not exist gives no download.
  auto csv_of = [](const std::shared_ptr<const DataTable>& t, const std::string& name) -> std::optional<DownloadFile> {
    if (!t) return std::nullopt;
    return DownloadFile{name, "text/csv; charset=utf-8", to_csv(*t)};
  };
  if (download_id == "download_lhs") return csv_of(final_generated_df_, "generated_sample.csv");
  if (download_id == "download_new_samples") return csv_of(new_samples_, "remediation_samples.csv");
  // The Excel report exists only once UQ metrics do.
  if (download_id == "download_excel_report") {
    if (!uq_metrics_) return std::nullopt;
    return excel_report();
  }
  if (download_id == "project") return project_download();
  return std::nullopt;
}

// ---------------------------------------------------------------- worker --

void Session::start_job(Job job, std::function<std::function<void()>(SimulationStudy&)> work,
                        std::shared_ptr<SimulationStudy> copy) {
  // The previous worker has already cleared job_ under the lock, so only its last steps remain; it
  // must be joined because assigning to a joinable std::thread calls std::terminate.
  if (worker_.joinable()) worker_.join();
  job_ = job;
  // The thread captures the job by value and owns the study copy, so the session's own study is
  // untouched while it works.
  worker_ = std::thread([this, job, work = std::move(work), copy = std::move(copy)] {
    std::function<void()> finish;
    try {
      // Runs without the lock; the closure it returns applies the result later, under the lock.
      finish = work(*copy);
    } catch (...) {
      // Any exception from the work leaves no result to apply.
      finish = nullptr;
    }
    std::lock_guard lock(mu_);
    // A reset since the start (a bumped analysis_epoch_) or a closed session makes the result
    // stale.
    bool stale = job.epoch != analysis_epoch_ || closed_;
    if (finish && !stale) {
      finish();
    } else {
      // The inputs it was started from have changed (or it failed outside
      // the analysis): its result would be stale, so only its traces go.
      remove_notification("spec_toast");
      remove_notification(job.toast_id);
      set_busy(job.button_id, false);
      // Only work that succeeded but was set aside gets a notice; a failure just clears its
      // traces.
      if (finish && !closed_)
        notify("The analysis that was running was set aside: its data or selection changed while it ran.");
    }
    // job_ is cleared before the deferred effects run, so they run as they would with no job.
    job_.reset();
    run_deferred();
    // Applying (or dropping) the result counts as a change of the session's state.
    ++changes_;
    if (!closed_) {
      push_event(flush());
      // Long work is what a crash would cost most: it is kept at once.
      write_recovery_locked();
    }
  });
}

void Session::run_deferred() {
  // Moved out first, so effects queued while these run go into a fresh list instead of this loop.
  auto pending = std::move(deferred_);
  deferred_.clear();
  for (auto& f : pending) f();
}

// The thread is taken out under the lock but joined without it, because the worker needs mu_ to
// finish; joining while holding mu_ would wait forever.
void Session::join_worker() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

}  // namespace tessaron::app
