// Opening the desktop application from a program: tz_ui.
//
// tz_ui finds the launcher `run_app` in one of two places relative to the
// library's own folder L and starts it as a separate process, so that the
// calling program goes on while the window is open. L is the folder that
// holds the built library: build/src/tessaron in a build tree, where the
// second place, L/../../app/run_app, is build/app/run_app; and
// PREFIX/lib/tessaron in an installed tree, where it is PREFIX/app/run_app
// (the install step writes the installed folder into the library).
#pragma once

#include <filesystem>

namespace tessaron {

/// The folder L that holds the library (see above).
[[nodiscard]] std::filesystem::path library_dir();

/// The two places searched for the launcher, in order: L/app/run_app and
/// L/../../app/run_app.
[[nodiscard]] std::filesystem::path launcher_candidate(const std::filesystem::path& library_dir, int which);

/// Starts the desktop application found from library_dir() and returns at
/// once; prints "🚀 Launching Tessaron GUI from: {path}" through the console
/// sink, or two lines naming both places when the launcher is in neither.
/// The process inherits the environment and runs in the launcher's folder;
/// it is not waited for. A failure to start it throws std::system_error.
void tz_ui();

/// As tz_ui(), searching from the given library folder.
void tz_ui(const std::filesystem::path& library_dir);

}  // namespace tessaron
