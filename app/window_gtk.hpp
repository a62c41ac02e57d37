// The native window of the desktop application (GTK 3 + WebKit2GTK).
//
// One top-level window shows the page that the local server serves, with a
// menu bar holding the File menu (Open, Save, Save As, with their usual
// keys) and the Help menu ("View Documentation", a separator, "About
// Tessaron"). The window carries the title the page names for it ("• name
// — Tessaron" with unsaved work).
//
// Project files go through native file dialogs: the page (or the File menu,
// through the page) asks the window with a script message naming its
// session; the window runs the dialog and hands the chosen path to the
// server in this process, so no path ever comes from the page. Closing the
// window with unsaved work asks whether to save it first. Downloads of the page go
// through a save dialog and land where the user chose. Links that ask for a
// new browsing context open in a new window of the application when they
// point at our own server, and in the system browser otherwise.
//
// This module exists only when the build found GTK and WebKitGTK
// (TESSARON_HAVE_GUI); the launcher falls back to the system browser
// otherwise. Everything here runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::app {

/// What the window needs of the server to save and open projects.
struct ProjectHooks {
  struct Status {
    std::string name;
    bool dirty = false;
    std::optional<std::string> path;  ///< the file the project was saved to or opened from
  };
  /// The project of a session of the page; empty for an unknown session.
  std::function<std::optional<Status>(const std::string& sid)> status;
  /// Save and open: an error message fit for the user, or empty on success.
  std::function<std::string(const std::string& sid, const std::string& path)> save;
  std::function<std::string(const std::string& sid, const std::string& path)> open;
  /// Sessions with unsaved work.
  std::function<std::vector<std::string>()> unsaved;
  /// The user closes without saving: recovery copies go.
  std::function<void()> discard;
};

struct WindowSettings {
  std::string title = "Tessaron";
  std::string url;                ///< the page, "http://127.0.0.1:PORT/"
  int width = 1200;               ///< pixels
  int height = 800;               ///< pixels
  std::string documentation_url;  ///< absolute address of the user guide
  /// When true, the window reports its events (alerts, new windows,
  /// downloads) as lines on stderr; tests read them.
  bool log_events = false;
  /// Saving and opening projects; without them the File menu does nothing.
  ProjectHooks project{};
  /// For tests, which cannot drive a native file dialog: a file whose first
  /// line is the path every file dialog answers (an empty line: cancelled).
  std::string dialog_answer_file;
  /// For tests: the answer to the question before closing with unsaved
  /// work ("save", "discard" or "cancel") instead of asking.
  std::string close_answer;
};

/// Initialises GTK; false when no display can be opened. Call once, before
/// run_window.
[[nodiscard]] bool init_gui(int* argc, char*** argv);

/// Creates the window and runs the event loop on the calling thread; returns
/// when the main window has been closed.
void run_window(const WindowSettings& settings);

/// Raises the page's alert with the product name, version and description.
/// Does nothing while no window exists.
void show_about();

/// Asks the page to open the documentation in a new browsing context.
/// Does nothing while no window exists.
void open_documentation();

}  // namespace tessaron::app
