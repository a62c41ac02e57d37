// The application's local HTTP server.
//
// One Server serves the page (static files of the www folder) and the JSON
// API through which every browser session of the page talks to its own
// Session (session.hpp). It binds the loopback address only and refuses
// requests that could come from another site: a Host header that is not the
// loopback address with our port (DNS rebinding) and, on state-changing
// requests, an Origin that is not our own. The launcher (run_app) runs it on
// a background thread; tests run it in-process on a free port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/server/json_body.hpp"
#include "app/server/session_limits.hpp"

namespace tessaron::app {

/// Settings of one server.
struct ServerSettings {
  std::string host = "127.0.0.1";  ///< address to bind; loopback only
  int port = 0;                    ///< port to bind; 0 lets the system choose
  std::filesystem::path www_dir;   ///< the page's static files
  /// Largest accepted upload in bytes; larger uploads are refused with a
  /// notification and change nothing. They are stopped while they arrive,
  /// however they are sent, so at most this much is ever held.
  std::size_t upload_limit_bytes = 64u * 1024u * 1024u;
  /// Sizes a session accepts (rows, columns, design count, ...); its upload
  /// limit is `upload_limit_bytes`.
  SessionLimits session_limits{};
  /// Sessions without any request for this long are dropped (seconds); a
  /// page that is closed ends its session at once.
  int session_idle_seconds = 3600;
  /// How often idle sessions are looked for (seconds).
  int session_sweep_seconds = 60;
  /// Largest JSON request body (input changes, clicks) in bytes, and its
  /// deepest nesting of arrays and objects.
  JsonBodyLimits json_limits{};
  /// Connection threads alive at once; each open event stream holds one.
  std::size_t max_threads = 1024;
  /// A client that sends or reads nothing for this long is dropped (seconds).
  int io_timeout_seconds = 5;
  /// An idle event stream sends a keep-alive after this long without
  /// updates; it also tells the page the latest update number, so that a
  /// page that missed the last update finds out and asks for it.
  std::chrono::milliseconds keep_alive_interval{15000};
  /// Where sessions keep recovery copies of unsaved work (recovery.hpp);
  /// empty: no copies, and none offered.
  std::filesystem::path recovery_folder{};
  /// How often unsaved work that changed is copied there (it is also
  /// copied at the end of every fit and bootstrap).
  std::chrono::milliseconds recovery_interval{std::chrono::minutes(5)};
};

/// The bytes an idle event stream sends: a comment that keeps the
/// connection open, then a `sync` event naming the number of the next
/// update (every update before it has been sent).
[[nodiscard]] std::string keep_alive_message(std::uint64_t next_seq);

/// Asks the system for a free TCP port on 127.0.0.1: binds port 0, reads the
/// port it was given and closes the socket. The port is probed, not held.
[[nodiscard]] int get_free_port();

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds the socket; false when the address or port cannot be bound.
  [[nodiscard]] bool bind();
  /// Serves until stop(); bind() must have succeeded.
  void run();
  /// Stops a running server (from any thread): running work is cancelled,
  /// event streams end, and run() returns once open requests have ended.
  void stop();
  /// Sessions alive now (tests).
  [[nodiscard]] std::size_t session_count() const;
  /// The bound port (after bind()).
  [[nodiscard]] int port() const;
  /// "http://127.0.0.1:PORT/"
  [[nodiscard]] std::string url() const;

  // ---- project files for the native window, which runs the file dialogs
  // in this process: paths never come from the page ----
  struct ProjectStatus {
    std::string name;
    bool dirty = false;
    std::optional<std::filesystem::path> path;
  };
  /// The project of session `sid`; empty for an unknown session.
  [[nodiscard]] std::optional<ProjectStatus> project_status(const std::string& sid) const;
  /// Saves session `sid` to `path`; an error message fit for the user, or
  /// empty when it was saved. The page is told either way.
  std::string save_project(const std::string& sid, const std::filesystem::path& path);
  /// Opens the project at `path` in session `sid`; like save_project.
  std::string open_project(const std::string& sid, const std::filesystem::path& path);
  /// Sessions with unsaved work.
  [[nodiscard]] std::vector<std::string> unsaved_sessions() const;
  /// The user closes without saving: the recovery copies of every session go.
  void discard_unsaved();
  /// The process is asked to end without a user to ask (a signal): every
  /// session's unsaved work gets an up-to-date recovery copy.
  void keep_unsaved();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::app
