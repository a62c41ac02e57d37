#include "app/window_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>
#include <fstream>
#include <regex>
#include <string>

#include "tessaron/base/version.hpp"

namespace tessaron::app {
namespace {

// The one main window of this process; the menu actions read it so that
// they can do nothing while it does not exist (yet or any more).
struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowSettings settings;
  // The page's own loads: a failed one is loaded again, a few times.
  int reloads = 0;
  bool part_failed = false;  // a file of the page failed during this load
  guint reload_source = 0;
  guint watchdog_source = 0;  // a load that neither finishes nor fails
};
MainWindow* g_main = nullptr;

// Attempts to load the page again after a failure, and the pause before
// each (growing): enough to ride out a slow start of WebKit's helper
// processes, few enough that a page that truly cannot load stops trying.
constexpr int kMaxReloads = 5;
constexpr guint kReloadDelayMs = 400;
// A load of the page that has neither finished nor failed after this long
// is stuck (WebKit's helper processes can hang at their start on a busy
// machine, with no signal at all): the web process is ended, which loads
// the page again through the path of a failure.
constexpr guint kLoadStallMs = 12000;

// One line per window event on stderr, values JSON-quoted so that texts with
// line breaks stay on one line.
void log_event(const char* event, const std::string& value) {
  if (g_main == nullptr || !g_main->settings.log_events) return;
  std::fprintf(stderr, "tessaron-window: %s %s\n", event, nlohmann::json(value).dump().c_str());
  std::fflush(stderr);
}

void run_script(const std::string& script) {
  if (g_main == nullptr || g_main->view == nullptr) return;
  webkit_web_view_evaluate_javascript(g_main->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool is_own_address(const std::string& uri) {
  const std::string& base = g_main->settings.url;
  return !base.empty() && uri.compare(0, base.size(), base) == 0;
}

// ---- project files

constexpr const char* kProjectExtension = ".tessaron";

void set_main_title(const std::string& title);

// The answer of a native dialog (or of the tests' answer file): the path
// chosen, empty when cancelled.
std::string choose_project_file(bool save, const std::string& name, const std::optional<std::string>& current) {
  const std::string kind = save ? "project-save-dialog" : "project-open-dialog";
  if (!g_main->settings.dialog_answer_file.empty()) {
    std::ifstream in(g_main->settings.dialog_answer_file);
    std::string line;
    std::getline(in, line);
    log_event(kind.c_str(), line);
    return line;
  }
  log_event(kind.c_str(), name);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      save ? "Save Project" : "Open Project", GTK_WINDOW(g_main->window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* projects = gtk_file_filter_new();
  gtk_file_filter_set_name(projects, "Tessaron projects (*.tessaron)");
  gtk_file_filter_add_pattern(projects, "*.tessaron");
  gtk_file_chooser_add_filter(chooser, projects);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, projects);
  if (current) {
    gchar* folder = g_path_get_dirname(current->c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    g_free(folder);
  } else {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    gtk_file_chooser_set_current_folder(chooser, documents != nullptr ? documents : g_get_home_dir());
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, (name + kProjectExtension).c_str());
  }
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    if (file != nullptr) path = file;
    g_free(file);
  }
  gtk_widget_destroy(dialog);
  return path;
}

// Asks a yes/no question with the window as parent.
bool confirm(const std::string& primary, const std::string& secondary, const char* yes) {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_main->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, yes, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const bool accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return accepted;
}

// Saves session `sid`: to its own file, unless it has none or `choose`
// (Save As). True when it was saved.
bool save_session(const std::string& sid, bool choose) {
  const ProjectHooks& hooks = g_main->settings.project;
  if (!hooks.status || !hooks.save) return false;
  const auto status = hooks.status(sid);
  if (!status) return false;
  std::string path;
  if (!choose && status->path) {
    path = *status->path;
  } else {
    path = choose_project_file(true, status->name, status->path);
    if (path.empty()) return false;
    // A name typed without the extension gets it; a file of that name is
    // replaced only when the user says so (the dialog asked about the name
    // as typed).
    if (!g_str_has_suffix(path.c_str(), kProjectExtension)) {
      path += kProjectExtension;
      if (g_main->settings.dialog_answer_file.empty() && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        gchar* base = g_path_get_basename(path.c_str());
        const bool replace = confirm(std::string("A file named \u201c") + base + "\u201d already exists. Replace it?",
                                     "Its content will be lost.", "_Replace");
        g_free(base);
        if (!replace) return false;
      }
    }
  }
  const std::string error = hooks.save(sid, path);
  if (!error.empty()) {
    log_event("project-save-failed", error);
    return false;
  }
  log_event("project-saved", path);
  return true;
}

enum class UnsavedAnswer { kSave, kDiscard, kCancel };

// The question before unsaved work would be lost.
UnsavedAnswer ask_about_unsaved(const std::string& name, const std::string& action) {
  const std::string& fixed = g_main->settings.close_answer;
  log_event("unsaved-question", name);
  if (!fixed.empty()) {
    if (fixed == "save") return UnsavedAnswer::kSave;
    if (fixed == "discard") return UnsavedAnswer::kDiscard;
    return UnsavedAnswer::kCancel;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(g_main->window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                             "Save the changes to \u201c%s\u201d before %s?", name.c_str(), action.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Your changes will be lost if you don't save them.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Do_n't Save", GTK_RESPONSE_REJECT, "_Cancel", GTK_RESPONSE_CANCEL,
                         "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response == GTK_RESPONSE_ACCEPT) return UnsavedAnswer::kSave;
  if (response == GTK_RESPONSE_REJECT) return UnsavedAnswer::kDiscard;
  return UnsavedAnswer::kCancel;
}

void open_into_session(const std::string& sid) {
  const ProjectHooks& hooks = g_main->settings.project;
  if (!hooks.status || !hooks.open) return;
  const auto status = hooks.status(sid);
  if (!status) return;
  if (status->dirty) {
    switch (ask_about_unsaved(status->name, "opening another project")) {
      case UnsavedAnswer::kCancel: return;
      case UnsavedAnswer::kSave:
        if (!save_session(sid, false)) return;
        break;
      case UnsavedAnswer::kDiscard: break;
    }
  }
  const std::string path = choose_project_file(false, status->name, status->path);
  if (path.empty()) return;
  const std::string error = hooks.open(sid, path);
  if (!error.empty()) {
    log_event("project-open-failed", error);
    return;
  }
  log_event("project-opened", path);
}

struct ProjectRequest {
  std::string action;
  std::string sid;
};

gboolean run_project_request(gpointer data) {
  std::unique_ptr<ProjectRequest> request(static_cast<ProjectRequest*>(data));
  if (g_main == nullptr || g_main->window == nullptr) return G_SOURCE_REMOVE;
  if (request->action == "save") save_session(request->sid, false);
  else if (request->action == "save-as") save_session(request->sid, true);
  else if (request->action == "open") open_into_session(request->sid);
  return G_SOURCE_REMOVE;
}

// The page asks for a file dialog: {"action": "save"|"save-as"|"open",
// "sid": its session}; the dialog runs once the message has been handled.
// Or it names the window's title: {"action": "title", "title": ...}.
void on_project_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  const nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  static const std::regex kSid("[0-9a-f]{32}");
  if (!message.is_object() || !message.contains("action") || !message["action"].is_string() ||
      !message.contains("sid") || !message["sid"].is_string())
    return;
  auto request = std::make_unique<ProjectRequest>(
      ProjectRequest{message["action"].get<std::string>(), message["sid"].get<std::string>()});
  if (!std::regex_match(request->sid, kSid)) return;
  if (request->action == "title") {
    constexpr std::size_t kMaxTitle = 300;
    if (message.contains("title") && message["title"].is_string())
      set_main_title(message["title"].get<std::string>().substr(0, kMaxTitle));
    return;
  }
  log_event("project-request", request->action);
  log_event("project-session", request->sid);
  g_idle_add(run_project_request, request.release());
}

// The File menu asks the page, which names its session in its message.
void request_from_page(const char* action) {
  run_script(std::string("window.tessaronProject && window.tessaronProject.request('") + action + "');");
}

void on_open_activate(GtkMenuItem*, gpointer) { request_from_page("open"); }
void on_save_activate(GtkMenuItem*, gpointer) { request_from_page("save"); }
void on_save_as_activate(GtkMenuItem*, gpointer) { request_from_page("save-as"); }

// Closing with unsaved work: the user saves it, discards it or stays.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (g_main == nullptr) return FALSE;
  const ProjectHooks& hooks = g_main->settings.project;
  if (!hooks.unsaved) return FALSE;
  const std::vector<std::string> unsaved = hooks.unsaved();
  for (const std::string& sid : unsaved) {
    const auto status = hooks.status ? hooks.status(sid) : std::nullopt;
    if (!status || !status->dirty) continue;
    switch (ask_about_unsaved(status->name, "closing")) {
      case UnsavedAnswer::kCancel: return TRUE;
      case UnsavedAnswer::kSave:
        if (!save_session(sid, false)) return TRUE;
        break;
      case UnsavedAnswer::kDiscard: break;
    }
  }
  // A clean close: nothing is left to recover.
  if (hooks.discard) hooks.discard();
  log_event("closing", "");
  return FALSE;
}

// The window carries the title the page names for it ("• name — Tessaron").
void set_main_title(const std::string& title) {
  if (g_main == nullptr || g_main->window == nullptr) return;
  const std::string text = title.empty() ? g_main->settings.title : title;
  gtk_window_set_title(GTK_WINDOW(g_main->window), text.c_str());
  log_event("title", text);
}

// ---- downloads

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer) {
  GtkWindow* parent = g_main != nullptr ? GTK_WINDOW(g_main->window) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(chooser, folder != nullptr ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, suggested_filename != nullptr ? suggested_filename : "download");
  log_event("save-dialog", suggested_filename != nullptr ? suggested_filename : "");
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(chooser);
    // The user confirmed the file name; without this WebKit fails with
    // "File exists" and deletes the existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  gtk_widget_destroy(dialog);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), "tessaron-failed", GINT_TO_POINTER(1));
  log_event("download-failed", error != nullptr ? error->message : "");
}

void on_download_finished(WebKitDownload* download, gpointer) {
  // `finished` also follows `failed`.
  if (g_object_get_data(G_OBJECT(download), "tessaron-failed") != nullptr) return;
  const gchar* destination = webkit_download_get_destination(download);
  std::string path;
  if (destination != nullptr) {
    gchar* file = g_filename_from_uri(destination, nullptr, nullptr);
    path = file != nullptr ? file : destination;
    g_free(file);
  }
  log_event("download-finished", path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// ---- loading the page, and loading it again when it failed

gboolean on_load_stalled(gpointer) {
  if (g_main == nullptr) return G_SOURCE_REMOVE;
  g_main->watchdog_source = 0;
  if (g_main->view == nullptr) return G_SOURCE_REMOVE;
  log_event("load-stalled", g_main->settings.url);
  webkit_web_view_terminate_web_process(g_main->view);
  return G_SOURCE_REMOVE;
}

// Watches the page's current load (started or restarted now).
void watch_load() {
  if (g_main == nullptr) return;
  if (g_main->watchdog_source != 0) g_source_remove(g_main->watchdog_source);
  // Each further attempt waits longer: a machine busy enough to stall one
  // load also makes the next one slow.
  g_main->watchdog_source =
      g_timeout_add(kLoadStallMs * static_cast<guint>(g_main->reloads + 1), on_load_stalled, nullptr);
}

void stop_watching_load() {
  if (g_main == nullptr || g_main->watchdog_source == 0) return;
  g_source_remove(g_main->watchdog_source);
  g_main->watchdog_source = 0;
}

gboolean on_reload_due(gpointer) {
  if (g_main == nullptr || g_main->view == nullptr) return G_SOURCE_REMOVE;
  g_main->reload_source = 0;
  webkit_web_view_load_uri(g_main->view, g_main->settings.url.c_str());
  watch_load();
  return G_SOURCE_REMOVE;
}

// A failure that is not the user's doing (a cancelled load is: a new
// navigation, a closed stream) makes the page load again, after a pause.
void reload_after_failure(const char* what, const std::string& detail) {
  if (g_main == nullptr || g_main->view == nullptr || g_main->reload_source != 0) return;
  if (g_main->reloads >= kMaxReloads) {
    log_event("load-gave-up", std::string(what) + ": " + detail);
    return;
  }
  ++g_main->reloads;
  log_event("reload", std::string(what) + ": " + detail);
  g_main->reload_source = g_timeout_add(kReloadDelayMs * static_cast<guint>(g_main->reloads), on_reload_due, nullptr);
}

// Not failures of the page: a cancelled load (a new navigation, a closed
// stream) and a policy decision (a link that became a download).
bool is_cancellation(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == WEBKIT_POLICY_ERROR) return true;
  return error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
}

gboolean on_main_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer) {
  const std::string uri = failing_uri != nullptr ? failing_uri : "";
  log_event("load-failed", uri + ": " + (error != nullptr ? error->message : ""));
  if (!is_cancellation(error) && is_own_address(uri)) reload_after_failure("page", uri);
  return FALSE;
}

void on_resource_failed(WebKitWebResource* resource, GError* error, gpointer) {
  if (g_main == nullptr || is_cancellation(error)) return;
  const gchar* raw = webkit_web_resource_get_uri(resource);
  const std::string uri = raw != nullptr ? raw : "";
  if (!is_own_address(uri)) return;
  g_main->part_failed = true;
  log_event("resource-failed", uri + ": " + (error != nullptr ? error->message : ""));
}

void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

// In the log mode of the tests: what the page shows once it has loaded (its
// fonts included), so that a test can tell a page that came up from one
// that stayed blank.
void report_page_state() {
  if (g_main == nullptr || g_main->view == nullptr || !g_main->settings.log_events) return;
  static const char* const kProbe =
      "await document.fonts.ready;"
      "await new Promise((r) => setTimeout(r, 300));"
      "const modules = document.querySelectorAll('#home_modules .module-entry').length;"
      "const icons = document.fonts.check('16px \"Font Awesome 6 Free\"');"
      "const session = !!(window.tessaronStats && window.tessaronStats().applied > 0);"
      "return JSON.stringify({title: document.title, modules, icons, session});";
  webkit_web_view_call_async_javascript_function(
      g_main->view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          log_event("page-state", std::string("error: ") + (error != nullptr ? error->message : ""));
          g_clear_error(&error);
          return;
        }
        gchar* text = jsc_value_to_string(value);
        log_event("page-state", text != nullptr ? text : "");
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

void on_main_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (g_main == nullptr) return;
  if (event == WEBKIT_LOAD_STARTED) g_main->part_failed = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  stop_watching_load();
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string address = uri != nullptr ? uri : "";
  if (g_main->part_failed && is_own_address(address)) {
    // The page came without some of its files (scripts, styles, fonts):
    // it would stay blank or unstyled, so it is loaded again.
    reload_after_failure("files of the page", address);
    return;
  }
  report_page_state();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  reload_after_failure("web process ended", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
}

// ---- page events

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_ALERT) {
    log_event("alert", webkit_script_dialog_get_message(dialog));
  }
  return FALSE;  // let WebKit show its own dialog
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    const gchar* uri = webkit_web_view_get_uri(view);
    log_event("load-finished", uri != nullptr ? uri : "");
  }
}

void on_child_ready(WebKitWebView* view, gpointer window) {
  (void)view;
  gtk_widget_show_all(GTK_WIDGET(window));
}

void on_child_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// A window opened for a page (the user guide) carries that page's title.
void on_child_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const gchar* title = webkit_web_view_get_title(view);
  if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer);

GtkWidget* new_child_window(WebKitWebView* related) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), g_main->settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), g_main->settings.width, g_main->settings.height);
  GtkWidget* view = webkit_web_view_new_with_related_view(related);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_child_ready), window);
  g_signal_connect(view, "close", G_CALLBACK(on_child_close), window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_child_title), window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

// A request for a new browsing context (window.open, target="_blank"): our
// own pages (the user guide) open in a new window of the application, any
// other address in the user's browser, where external sites belong.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  if (g_main == nullptr) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  if (is_own_address(uri)) {
    log_event("new-window", uri);
    return new_child_window(view);
  }
  log_event("external", uri);
  GError* error = nullptr;
  if (!uri.empty() && !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log_event("external-failed", error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  return nullptr;
}

void on_about_activate(GtkMenuItem*, gpointer) { show_about(); }
void on_documentation_activate(GtkMenuItem*, gpointer) { open_documentation(); }

GtkWidget* file_menu_item(GtkAccelGroup* accel) {
  GtkWidget* file = gtk_menu_item_new_with_mnemonic("_File");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  struct Entry {
    const char* label;
    void (*activate)(GtkMenuItem*, gpointer);
    guint key;
    GdkModifierType mods;
  };
  const Entry entries[] = {
      {"_Open\u2026", on_open_activate, GDK_KEY_o, GDK_CONTROL_MASK},
      {"_Save", on_save_activate, GDK_KEY_s, GDK_CONTROL_MASK},
      {"Save _As\u2026", on_save_as_activate, GDK_KEY_s, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
  };
  for (const Entry& e : entries) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(e.label);
    gtk_widget_add_accelerator(item, "activate", accel, e.key, e.mods, GTK_ACCEL_VISIBLE);
    g_signal_connect(item, "activate", G_CALLBACK(e.activate), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  return file;
}

GtkWidget* build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file_menu_item(accel));
  GtkWidget* help = gtk_menu_item_new_with_mnemonic("_Help");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* documentation = gtk_menu_item_new_with_mnemonic("View _Documentation");
  GtkWidget* about = gtk_menu_item_new_with_mnemonic("_About Tessaron");
  g_signal_connect(documentation, "activate", G_CALLBACK(on_documentation_activate), nullptr);
  g_signal_connect(about, "activate", G_CALLBACK(on_about_activate), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), documentation);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), help);
  return bar;
}

void on_main_destroy(GtkWidget*, gpointer) {
  if (g_main != nullptr) {
    g_main->window = nullptr;
    g_main->view = nullptr;
  }
  gtk_main_quit();
}

}  // namespace

bool init_gui(int* argc, char*** argv) {
  g_set_prgname("tessaron");
  g_set_application_name("Tessaron");
  return gtk_init_check(argc, argv) != FALSE;
}

void run_window(const WindowSettings& settings) {
  MainWindow state;
  state.settings = settings;
  g_main = &state;

  // The default context keeps the page's storage between runs (no private
  // mode); downloads of every view of it go through our save dialog.
  WebKitWebContext* context = webkit_web_context_get_default();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // "View Documentation" opens its window from a script, not from a click.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_main_load_failed), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // The page's requests for file dialogs.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  g_signal_connect(content, "script-message-received::tessaron", G_CALLBACK(on_project_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "tessaron");

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_destroy), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), nullptr);

  state.window = window;
  state.view = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(state.view, settings.url.c_str());
  watch_load();
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  if (state.reload_source != 0) g_source_remove(state.reload_source);
  if (state.watchdog_source != 0) g_source_remove(state.watchdog_source);
  g_main = nullptr;
}

void show_about() {
  const std::string text = std::string("Tessaron\nVersion ") + kVersion +
                           "\nStatistical Toolkit for Reliability Assessment in NDT";
  run_script("alert(" + nlohmann::json(text).dump() + ");");
}

void open_documentation() {
  if (g_main == nullptr) return;
  run_script("window.open(" + nlohmann::json(g_main->settings.documentation_url).dump() + ", \"_blank\");");
}

}  // namespace tessaron::app
