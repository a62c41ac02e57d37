// run_app: the desktop application's launcher.
//
//   run_app [--browser] [--port N] [--www DIR]
//
// Serves the page from a local HTTP server on 127.0.0.1 (a free port unless
// --port is given) on a background thread and shows it in the native window
// on the main thread; closing the window ends the process. With --browser,
// without a display, or in a build without GTK/WebKitGTK it prints the
// page's address on stdout, opens the system browser when there is one and
// serves until SIGINT or SIGTERM.
//
// A launcher whose environment has TESSARON_IS_SPAWNED=1 ends at once: the
// variable is set before server and window start, so processes started from
// the application (and from tz_ui in a spawned process) never open a second
// window. The page folder `www` is found next to the executable, so build
// and install trees work alike; --www serves another folder.
//
// TESSARON_KEEPALIVE_SECONDS sets how long an idle event stream waits
// before it sends a keep-alive (15 s by default); tests set it short to
// cross it within a few seconds.
//
// Unsaved work is copied to the recovery folder (TESSARON_RECOVERY_DIR, else
// the user's state folder) every TESSARON_RECOVERY_SECONDS (300 by default)
// and after every fit and bootstrap; copies a crash left behind are offered
// on the Home tab at the next start. The window's file dialogs answer with
// the path in the file TESSARON_TEST_DIALOG_ANSWER names, and its question
// before closing with TESSARON_TEST_CLOSE_ANSWER, when they are set (tests).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/server/recovery.hpp"
#include "app/server/server.hpp"
#ifdef TESSARON_HAVE_GUI
#include "app/window_gtk.hpp"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kSpawnedVariable = "TESSARON_IS_SPAWNED";
constexpr const char* kDefaultDocumentation = "guide/index.html";

struct Options {
  bool browser = false;
  int port = 0;
  fs::path www_dir;
};

void print_usage(std::ostream& out) {
  out << "usage: run_app [--browser] [--port N] [--www DIR]\n"
         "  --browser  serve the page and open it in the system browser instead of the window\n"
         "  --port N   serve on port N instead of a free one\n"
         "  --www DIR  serve the page from DIR instead of the www folder beside run_app\n";
}

// Returns the options, or the process exit status when there is nothing to run.
std::variant<Options, int> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--browser") {
      options.browser = true;
    } else if ((arg == "--port" || arg == "--www") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--www") {
        options.www_dir = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 1 || port > 65535) {
        std::cerr << "run_app: --port needs a port number between 1 and 65535, got '" << value << "'\n";
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--help" || arg == "-h") {
      print_usage(std::cout);
      return 0;
    } else {
      std::cerr << "run_app: unknown argument '" << arg << "'\n";
      print_usage(std::cerr);
      return 2;
    }
  }
  return options;
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The page lives beside the launcher in the build tree (build/app/www) and
// in the installed tree (PREFIX/app/www).
std::optional<fs::path> find_www_dir(const fs::path& exe_dir) {
  for (const fs::path& candidate : {exe_dir / "www", exe_dir / ".." / "share" / "tessaron" / "www"}) {
    if (fs::is_regular_file(candidate / "settings.json") || fs::is_regular_file(candidate / "index.html")) {
      return fs::weakly_canonical(candidate);
    }
  }
  return std::nullopt;
}

// The documentation address is a deployment setting; a relative address is
// a page of our own server.
std::string documentation_url(const fs::path& www_dir, const std::string& base_url) {
  std::string address = kDefaultDocumentation;
  std::ifstream in(www_dir / "settings.json");
  if (in) {
    const nlohmann::json settings = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (settings.is_object() && settings.contains("documentation_url") && settings["documentation_url"].is_string()) {
      address = settings["documentation_url"].get<std::string>();
    }
  }
  if (address.find("://") != std::string::npos) return address;
  while (!address.empty() && address.front() == '/') address.erase(0, 1);
  return base_url + address;
}

// The event streams' keep-alive interval from the environment (seconds,
// fractions allowed, 0.1 to 3600); the default when unset or unusable.
std::chrono::milliseconds keep_alive_interval() {
  const std::chrono::milliseconds fallback = tessaron::app::ServerSettings{}.keep_alive_interval;
  const char* text = std::getenv("TESSARON_KEEPALIVE_SECONDS");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
    std::cerr << "run_app: ignoring TESSARON_KEEPALIVE_SECONDS='" << text << "' (expected 0.1 to 3600 seconds)\n";
    return fallback;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// How often unsaved work is copied for recovery, from the environment
// (seconds, fractions allowed, 0.1 to 86400); the default when unset or unusable.
std::chrono::milliseconds recovery_interval() {
  const std::chrono::milliseconds fallback = tessaron::app::ServerSettings{}.recovery_interval;
  const char* text = std::getenv("TESSARON_RECOVERY_SECONDS");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0.1 && seconds <= 86400)) {
    std::cerr << "run_app: ignoring TESSARON_RECOVERY_SECONDS='" << text << "' (expected 0.1 to 86400 seconds)\n";
    return fallback;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

[[maybe_unused]] std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

#ifdef TESSARON_HAVE_GUI
// The window's way to the server's projects: both live in this process.
tessaron::app::ProjectHooks project_hooks(tessaron::app::Server& server) {
  using tessaron::app::ProjectHooks;
  ProjectHooks hooks;
  hooks.status = [&server](const std::string& sid) -> std::optional<ProjectHooks::Status> {
    const auto st = server.project_status(sid);
    if (!st) return std::nullopt;
    ProjectHooks::Status out{st->name, st->dirty, std::nullopt};
    if (st->path) out.path = st->path->string();
    return out;
  };
  hooks.save = [&server](const std::string& sid, const std::string& path) { return server.save_project(sid, path); };
  hooks.open = [&server](const std::string& sid, const std::string& path) { return server.open_project(sid, path); };
  hooks.unsaved = [&server] { return server.unsaved_sessions(); };
  hooks.discard = [&server] { server.discard_unsaved(); };
  return hooks;
}

// Waits until the server answers a request for a file of the page, up to
// `deadline`; false when it did not.
bool wait_until_serving(int port, std::chrono::milliseconds deadline) {
  httplib::Client client(kHost, port);
  client.set_connection_timeout(0, 200000);
  client.set_read_timeout(2, 0);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (auto res = client.Get("/settings.json")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
#endif

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Opens the address in the system browser when xdg-open exists. Started
// without a shell, its output discarded, its failure ignored; a thread reaps
// it so that it leaves no zombie.
void open_system_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string address = url;
  char* child_argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

// Written by the signal handler, read by the main thread: the handler may
// run on any thread (libraries such as JavaScriptCore start threads before
// main, so masking the signals cannot cover every thread).
int g_signal_pipe[2] = {-1, -1};

// After SIGINT or SIGTERM the process ends within this time.
constexpr auto kStopDeadline = std::chrono::milliseconds(1500);

void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

int serve_until_signal(tessaron::app::Server& server) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::thread server_thread([&server] { server.run(); });
  std::cout << server.url() << std::endl;
  open_system_browser(server.url());
  char byte = 0;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // Stopping cancels the sessions' work and ends their event streams, but a
  // request may be inside a step that cannot be interrupted (parsing a
  // large file, a diagnostics run). Only recovery copies are written at
  // exit (each atomically, so one cut short leaves the previous copy), so
  // rather than wait for it the process ends at a deadline whatever still runs.
  std::thread([] {
    std::this_thread::sleep_for(kStopDeadline);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  // Nobody was asked about unsaved work: its latest state is kept for the
  // next start to offer.
  server.keep_unsaved();
  server.stop();
  server_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_arguments(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);

  fs::path www_dir = options.www_dir;
  if (www_dir.empty()) {
    const fs::path exe_dir = executable_dir();
    const auto found = find_www_dir(exe_dir);
    if (!found) {
      std::cerr << "run_app: cannot find the page folder 'www' beside " << exe_dir.string() << "\n";
      return 1;
    }
    www_dir = *found;
  } else if (!fs::is_directory(www_dir)) {
    std::cerr << "run_app: '" << www_dir.string() << "' is not a folder\n";
    return 2;
  }

  int port = options.port != 0 ? options.port : tessaron::app::get_free_port();

  // Processes started from the application inherit this mark; such a
  // process must not start a second server and window.
  const char* spawned = std::getenv(kSpawnedVariable);
  if (spawned != nullptr && std::strcmp(spawned, "1") == 0) return 0;
  ::setenv(kSpawnedVariable, "1", 1);

  bool use_window = false;
#ifdef TESSARON_HAVE_GUI
  use_window = !options.browser && has_display() && tessaron::app::init_gui(&argc, &argv);
#endif

  const auto settings_for = [&](int p) {
    return tessaron::app::ServerSettings{.host = kHost,
                                         .port = p,
                                         .www_dir = www_dir,
                                         .keep_alive_interval = keep_alive_interval(),
                                         .recovery_folder = tessaron::app::recovery::default_folder(),
                                         .recovery_interval = recovery_interval()};
  };
  auto owned_server = std::make_unique<tessaron::app::Server>(settings_for(port));
  bool bound = owned_server->bind();
  if (!bound && options.port == 0) {
    // Another process took the probed port in the meantime: rather than a
    // window without a page, let the system choose a port while we bind.
    owned_server = std::make_unique<tessaron::app::Server>(settings_for(0));
    bound = owned_server->bind();
    if (bound) port = owned_server->port();
  }
  if (!bound) {
    std::cerr << "run_app: cannot listen on " << kHost << ":" << port << "\n";
    if (!use_window) return 1;
  }
  tessaron::app::Server& server = *owned_server;
  if (!use_window) return serve_until_signal(server);

#ifdef TESSARON_HAVE_GUI
  // The server thread is never joined: closing the window ends the process,
  // even while a request (a long fit) is still being handled.
  if (bound) {
    std::thread([&server] { server.run(); }).detach();
    // The page is loaded once the server answers: a load that reached the
    // server before its thread served would wait on a short accept queue
    // while WebKit's own start-up runs against its time limits.
    wait_until_serving(port, std::chrono::seconds(5));
  }
  const std::string url = std::string("http://") + kHost + ":" + std::to_string(port) + "/";
  std::cout << url << std::endl;
  const char* log = std::getenv("TESSARON_WINDOW_LOG");
  tessaron::app::run_window({.url = url,
                             .documentation_url = documentation_url(www_dir, url),
                             .log_events = log != nullptr && std::strcmp(log, "1") == 0,
                             .project = project_hooks(server),
                             .dialog_answer_file = env_or_empty("TESSARON_TEST_DIALOG_ANSWER"),
                             .close_answer = env_or_empty("TESSARON_TEST_CLOSE_ANSWER")});
  server.stop();
  std::fflush(nullptr);
  std::_Exit(0);
#endif
  return 0;
}
