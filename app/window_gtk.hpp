// The native window of the desktop application (GTK 3 + WebKit2GTK).
//
// One top-level window titled "Tessaron" shows the page that the local
// server serves, with a menu bar holding the Help menu ("View
// Documentation", a separator, "About Tessaron"). Downloads of the page go
// through a save dialog and land where the user chose. Links that ask for a
// new browsing context open in a new window of the application when they
// point at our own server, and in the system browser otherwise.
//
// This module exists only when the build found GTK and WebKitGTK
// (TESSARON_HAVE_GUI); the launcher falls back to the system browser
// otherwise. Everything here runs on the main thread.
#pragma once

#include <string>

namespace tessaron::app {

struct WindowSettings {
  std::string title = "Tessaron";
  std::string url;                ///< the page, "http://127.0.0.1:PORT/"
  int width = 1200;               ///< pixels
  int height = 800;               ///< pixels
  std::string documentation_url;  ///< absolute address of the user guide
  /// When true, the window reports its events (alerts, new windows,
  /// downloads) as lines on stderr; tests read them.
  bool log_events = false;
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
