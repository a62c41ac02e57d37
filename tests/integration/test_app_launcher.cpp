// The launcher run_app, driven as a real program: the spawned-process guard,
// browser mode (address on stdout, page served, system browser asked to open
// it), the loopback Host check, two launchers side by side; and the native
// window under a virtual X server, driven through real input events with
// xdotool: the Help menu's About alert, "View Documentation" opening a new
// window, and a download saved through the save dialog at the typed path.
//
// The window reports its events on stderr when TESSARON_WINDOW_LOG=1; the
// tests read those lines. They wait for events up to a generous deadline
// and never measure time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/server/session.hpp"
#include "tessaron/project/project.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TESSARON_RUN_APP_HAS_GUI
#include <X11/Xlib.h>  // last: its macros (None, Status, ...) must not meet other headers
#endif

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef TESSARON_RUN_APP_PATH
const char* const kRunApp = TESSARON_RUN_APP_PATH;
#else
const char* const kRunApp = nullptr;
#endif

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A child process with its stdout and stderr in files. Environment: ours,
// with `set` entries replaced and `unset` names removed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
          const std::vector<std::string>& unset, const fs::path& out, const fs::path& err,
          std::optional<int> extra_fd = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
      env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (extra_fd) posix_spawn_file_actions_adddup2(&actions, *extra_fd, 3);
    // Its own process group, so that ending it also ends what it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Process() { kill(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  /// The exit status once the process has ended within the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 30s) {
    if (status_) return status_;
    wait_until(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return status_.has_value();
        },
        deadline);
    return status_;
  }

  void kill(int signal_number) {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, signal_number);
    ::kill(pid_, signal_number);
    if (signal_number == SIGKILL) wait(10s);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 request over a plain socket, so that the test controls every
// header, the Host header in particular.
HttpReply http_request(int port, const std::string& head, const std::string& body = "") {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = head + "Connection: close\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), 0) < 0) {
    ::close(fd);
    return reply;
  }
  std::string response;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (response.rfind("HTTP/1.", 0) == 0 && response.size() > 12) reply.status = std::stoi(response.substr(9, 3));
  const auto body_at = response.find("\r\n\r\n");
  if (body_at != std::string::npos) reply.body = response.substr(body_at + 4);
  return reply;
}

HttpReply http_get(int port, const std::string& path, const std::string& host) {
  return http_request(port, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n");
}

// A request of our own page to its session (JSON body).
HttpReply http_post_json(int port, const std::string& path, const std::string& body) {
  return http_request(port,
                      "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nX-Requested-With: tessaron\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n",
                      body);
}

int port_of(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0 || url.back() != '/') return 0;
  return std::stoi(url.substr(prefix.size(), url.size() - prefix.size() - 1));
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kRunApp == nullptr) GTEST_SKIP() << "run_app is not part of this build";
    char pattern[] = "/tmp/tessaron_launcher_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    www_ = dir_ / "www";
    fs::create_directories(www_);
    std::ofstream(www_ / "index.html") << kIndexPage;
    std::ofstream(www_ / "sample.csv") << "Length,Signal\n1.5,2.25\n";
    std::ofstream(www_ / "guide.html") << "<!doctype html><html><head><title>Guide page</title></head>"
                                          "<body>guide</body></html>";
    std::ofstream(www_ / "settings.json") << R"({"documentation_url": "guide.html"})";
    // A stand-in for the system browser that records the address it got.
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string()
                                              << "'\nprintf '%s\\n' \"${TESSARON_IS_SPAWNED-unset}\" > '"
                                              << (dir_ / "browser_mark").string() << "'\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    launchers_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts run_app in browser mode without a display; the system browser is
  // the recording stand-in.
  Process& start(std::vector<std::string> args, std::optional<std::string> spawned_mark,
                 const std::string& name = "run") {
    std::vector<std::string> argv = {kRunApp};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> set = {
        {"PATH", (dir_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    if (spawned_mark) {
      set["TESSARON_IS_SPAWNED"] = *spawned_mark;
    } else {
      unset.push_back("TESSARON_IS_SPAWNED");
    }
    launchers_.push_back(
        std::make_unique<Process>(argv, set, unset, dir_ / (name + ".out"), dir_ / (name + ".err")));
    return *launchers_.back();
  }

  // The address the launcher printed, once it has printed a whole line.
  std::string printed_url(const std::string& name = "run") {
    std::string out;
    wait_until([&] {
      out = read_file(dir_ / (name + ".out"));
      return out.find('\n') != std::string::npos;
    });
    return out.substr(0, out.find('\n'));
  }

  static constexpr const char* kIndexPage =
      "<!doctype html><html><head><title>Test page</title></head><body style=\"margin:0\">"
      "<a id=\"ext\" href=\"https://example.org/tessaron/papers\" target=\"_blank\" "
      "style=\"position:absolute;left:0;top:0;width:200px;height:60px;background:#fc9\">Paper</a>"
      "<a id=\"dl\" href=\"sample.csv\" download=\"sample.csv\" "
      "style=\"display:block;width:100vw;height:100vh\">Download the sample</a></body></html>";

  fs::path dir_;
  fs::path www_;
  std::vector<std::unique_ptr<Process>> launchers_;
};

TEST_F(LauncherTest, SpawnedMarkOneEndsAtOnceWithoutServing) {
  Process& p = start({"--browser", "--www", www_.string()}, "1");
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(read_file(dir_ / "run.out"), "");
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

class LauncherMarkTest : public LauncherTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LauncherMarkTest, OtherValuesOfTheMarkDoNotStopTheStart) {
  Process& p = start({"--browser", "--www", www_.string()}, GetParam());
  const std::string url = printed_url();
  const int port = port_of(url);
  ASSERT_GT(port, 0) << "printed: '" << url << "'";
  EXPECT_EQ(http_get(port, "/index.html", "127.0.0.1:" + std::to_string(port)).status, 200);
  p.kill(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, LauncherMarkTest, ::testing::Values("0", "", "true", "yes", "1 "),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name.empty() ? std::string("empty") : "v_" + name;
                         });

TEST_F(LauncherTest, BrowserModePrintsTheAddressServesThePageAndOpensTheBrowser) {
  Process& p = start({"--browser", "--www", www_.string()}, std::nullopt);
  const std::string url = printed_url();
  const int port = port_of(url);
  ASSERT_GT(port, 0) << "printed: '" << url << "'";
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");
  const HttpReply page = http_get(port, "/", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kIndexPage);
  EXPECT_EQ(http_get(port, "/sample.csv", "localhost:" + std::to_string(port)).body, "Length,Signal\n1.5,2.25\n");
  EXPECT_TRUE(wait_until([&] { return read_file(dir_ / "opened") == url + "\n"; }))
      << "browser got: '" << read_file(dir_ / "opened") << "'";
  // What the launcher starts carries the mark, so it cannot start another launcher.
  EXPECT_TRUE(wait_until([&] { return read_file(dir_ / "browser_mark") == "1\n"; }))
      << "browser saw TESSARON_IS_SPAWNED=" << read_file(dir_ / "browser_mark");
  p.kill(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(LauncherTest, ForeignHostHeaderIsRefused) {
  start({"--browser", "--www", www_.string()}, std::nullopt);
  const int port = port_of(printed_url());
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  for (const std::string& host : {"evil.example:" + p, std::string("evil.example"), "127.0.0.1:" + std::to_string(port + 1),
                                  "127.0.0.1.evil.example:" + p}) {
    EXPECT_EQ(http_get(port, "/index.html", host).status, 403) << host;
  }
  EXPECT_EQ(http_get(port, "/index.html", "127.0.0.1:" + p).status, 200);
}

TEST_F(LauncherTest, TwoLaunchersRunSideBySideOnTheirOwnPorts) {
  start({"--browser", "--www", www_.string()}, std::nullopt, "first");
  start({"--browser", "--www", www_.string()}, std::nullopt, "second");
  const int first = port_of(printed_url("first"));
  const int second = port_of(printed_url("second"));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(http_get(first, "/index.html", "127.0.0.1:" + std::to_string(first)).status, 200);
  EXPECT_EQ(http_get(second, "/index.html", "127.0.0.1:" + std::to_string(second)).status, 200);
}

TEST_F(LauncherTest, PageFolderIsFoundBesideTheLauncher) {
  start({"--browser"}, std::nullopt);
  const int port = port_of(printed_url());
  ASSERT_GT(port, 0);
  const HttpReply settings = http_get(port, "/settings.json", "127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, read_file(fs::path(kRunApp).parent_path() / "www" / "settings.json"));
  const auto json = nlohmann::json::parse(settings.body);
  EXPECT_TRUE(json.contains("documentation_url"));
}

TEST_F(LauncherTest, RequestedPortInUseIsReportedAndNothingIsServed) {
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  Process& p = start({"--browser", "--port", std::to_string(port), "--www", www_.string()}, std::nullopt);
  EXPECT_EQ(p.wait(), 1);
  ::close(busy);
  EXPECT_EQ(read_file(dir_ / "run.out"), "");
  EXPECT_EQ(read_file(dir_ / "run.err"), "run_app: cannot listen on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

TEST_F(LauncherTest, UserGuideIsServedWithEveryFileItLoadsAndNoNetworkAddress) {
  start({"--browser"}, std::nullopt);
  const int port = port_of(printed_url());
  ASSERT_GT(port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto settings = nlohmann::json::parse(http_get(port, "/settings.json", host).body);
  const std::string guide_path = "/" + settings.at("documentation_url").get<std::string>();
  const HttpReply guide = http_get(port, guide_path, host);
  ASSERT_EQ(guide.status, 200) << guide_path;
  EXPECT_NE(guide.body.find("<title>Tessaron User Guide</title>"), std::string::npos);

  // Every file the guide loads (src= and stylesheet href=) is ours and served;
  // the guide works without a network.
  const std::string base = guide_path.substr(0, guide_path.rfind('/') + 1);
  int loaded = 0;
  for (const std::string attribute : {"src=\"", "<link rel=\"stylesheet\" href=\""}) {
    for (std::size_t at = guide.body.find(attribute); at != std::string::npos;
         at = guide.body.find(attribute, at + 1)) {
      const std::size_t start = at + attribute.size();
      const std::string target = guide.body.substr(start, guide.body.find('"', start) - start);
      EXPECT_EQ(target.find("://"), std::string::npos) << target;
      const std::string path = fs::path(base + target).lexically_normal().string();
      const HttpReply file = http_get(port, path, host);
      EXPECT_EQ(file.status, 200) << path;
      if (target.rfind("img/", 0) == 0) {
        EXPECT_EQ(file.body.substr(1, 3), "PNG") << path;
        EXPECT_LE(file.body.size(), 150u * 1024u) << path;
      }
      ++loaded;
    }
  }
  EXPECT_GE(loaded, 7);  // the style sheet and the figures
}

TEST_F(LauncherTest, RequestedPortIsUsedAndUnusableArgumentsAreRefused) {
  // Probe a port the system considers free, then ask for it.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(probe);
  start({"--browser", "--port", std::to_string(port), "--www", www_.string()}, std::nullopt);
  EXPECT_EQ(printed_url(), "http://127.0.0.1:" + std::to_string(port) + "/");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port", "0"}, {"--port", "http"}, {"--port", "70000"}, {"--frobnicate"}}) {
    Process& bad = start(args, std::nullopt, "bad");
    EXPECT_EQ(bad.wait(), 2) << args[0];
  }
}

// ---------------------------------------------------------------- install

#if defined(TESSARON_BUILD_DIR) && defined(TESSARON_CMAKE_COMMAND)
TEST_F(LauncherTest, InstalledTreeServesItsPageAndTheInstalledToolFindsTheLauncher) {
  const fs::path prefix = dir_ / "prefix";
  Process install({TESSARON_CMAKE_COMMAND, "--install", TESSARON_BUILD_DIR, "--prefix", prefix.string()}, {}, {},
                  dir_ / "install.out", dir_ / "install.err");
  ASSERT_EQ(install.wait(120s), 0) << read_file(dir_ / "install.err");
  for (const char* file : {"app/run_app", "app/www/settings.json", "app/www/guide/index.html",
                           "app/www/vendor/bootstrap/dist/css/bootstrap.min.css", "bin/tessaron",
                           "lib/tessaron/libtessaron.a", "include/tessaron/tessaron.hpp", "include/tessaron/study/gui.hpp",
                           "include/tessaron/base/version_number.hpp"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }

  // The installed tool's library folder is the installed one, so it starts
  // the installed launcher (which ends at once: the mark is set).
  Process gui({(prefix / "bin" / "tessaron").string(), "gui"}, {{"TESSARON_IS_SPAWNED", "1"}}, {},
              dir_ / "gui.out", dir_ / "gui.err");
  EXPECT_EQ(gui.wait(), 0) << read_file(dir_ / "gui.err");
  EXPECT_EQ(read_file(dir_ / "gui.out"), "🚀 Launching Tessaron GUI from: " + (prefix / "app" / "run_app").string() + "\n");

  // The launcher finds its page beside itself wherever the tree is moved.
  const fs::path moved = dir_ / "moved";
  fs::rename(prefix, moved);
  launchers_.push_back(std::make_unique<Process>(
      std::vector<std::string>{(moved / "app" / "run_app").string(), "--browser"},
      std::map<std::string, std::string>{{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}},
      std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "TESSARON_IS_SPAWNED"}, dir_ / "run.out",
      dir_ / "run.err"));
  const int port = port_of(printed_url());
  ASSERT_GT(port, 0) << read_file(dir_ / "run.err");
  const HttpReply guide = http_get(port, "/guide/index.html", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.body, read_file(moved / "app" / "www" / "guide" / "index.html"));
}
#endif

// ---------------------------------------------------------------- window

// A virtual X server for one test; xdotool drives it with real (XTEST)
// input events.
class AppWindowTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (IsSkipped()) return;
#ifndef TESSARON_RUN_APP_HAS_GUI
    GTEST_SKIP() << "run_app was built without GTK/WebKitGTK";
#endif
    const auto xvfb = find_program("Xvfb");
    xdotool_ = find_program("xdotool").value_or("");
    if (!xvfb || xdotool_.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{*xvfb, "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, std::vector<std::string>{}, dir_ / "xvfb.out", dir_ / "xvfb.err",
        fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_file(dir_ / "xvfb.err");
    display_ = ":" + number;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "saved");
    // The user's web browser, as the desktop knows it: a handler of https
    // addresses that records what it was given.
    const fs::path applications = dir_ / "home" / ".local" / "share" / "applications";
    fs::create_directories(applications);
    fs::create_directories(dir_ / "home" / ".config");
    std::ofstream(dir_ / "bin" / "web-browser") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                                << (dir_ / "browsed").string() << "'\n";
    fs::permissions(dir_ / "bin" / "web-browser", fs::perms::owner_all);
    std::ofstream(applications / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (dir_ / "bin" / "web-browser").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(dir_ / "home" / ".config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
           "x-scheme-handler/http=test-browser.desktop\n";
  }
  void TearDown() override {
    launchers_.clear();
    xvfb_.reset();
    LauncherTest::TearDown();
  }

  std::map<std::string, std::string> gui_env() const {
    return {{"DISPLAY", display_},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
            {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
            {"XDG_CACHE_HOME", (dir_ / "home" / ".cache").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"TESSARON_WINDOW_LOG", "1"}};
  }

  void start_window() {
    launchers_.push_back(std::make_unique<Process>(std::vector<std::string>{kRunApp, "--www", www_.string()},
                                                   gui_env(),
                                                   std::vector<std::string>{"WAYLAND_DISPLAY", "TESSARON_IS_SPAWNED"},
                                                   dir_ / "window.out", dir_ / "window.err"));
    ASSERT_TRUE(launchers_.back()->started());
    ASSERT_TRUE(wait_until([&] { return !events("load-finished").empty(); }))
        << "the page did not load: " << read_file(dir_ / "window.err");
    main_window_ = visible_windows("^Tessaron$").front();
  }

  // Values of the window's event lines of one kind, in order.
  std::vector<std::string> events(const std::string& kind) const {
    std::vector<std::string> values;
    std::stringstream lines(read_file(dir_ / "window.err"));
    const std::string prefix = "tessaron-window: " + kind + " ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) values.push_back(nlohmann::json::parse(line.substr(prefix.size())));
    }
    return values;
  }

  // Runs xdotool and returns its stdout.
  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), xdotool_);
    Process p(args, {{"DISPLAY", display_}}, {}, dir_ / "xdotool.out", dir_ / "xdotool.err");
    EXPECT_EQ(p.wait(), std::optional<int>(0)) << read_file(dir_ / "xdotool.err");
    return read_file(dir_ / "xdotool.out");
  }

  // Ids of the mapped windows whose name matches, waiting for at least `n`.
  std::vector<std::string> visible_windows(const std::string& name, std::size_t n = 1) {
    std::vector<std::string> ids;
    wait_until([&] {
      ids.clear();
      Process p({xdotool_, "search", "--onlyvisible", "--name", name}, {{"DISPLAY", display_}}, {},
                dir_ / "search.out", dir_ / "search.err");
      p.wait();
      std::stringstream out(read_file(dir_ / "search.out"));
      for (std::string id; std::getline(out, id);) ids.push_back(id);
      return ids.size() >= n;
    });
    if (ids.size() < n) ADD_FAILURE() << "no window named " << name;
    if (ids.empty()) ids.push_back("0");
    return ids;
  }

  // Opens the File menu with a click on the menu bar and waits until its
  // pop-up is mapped (it shows as a second window of the application).
  void open_file_menu() {
    xdotool({"mousemove", "--window", main_window_, "20", "10", "click", "1"});
    visible_windows("Tessaron$", 2);
  }

  // The Help menu is the next one along.
  void open_help_menu() {
    open_file_menu();
    xdotool({"key", "Right"});
  }

  // Types the path into the open save dialog and confirms it. The dialog
  // may take keys only some time after it is mapped (more so on a loaded
  // machine), so the whole entry is retyped until the download finishes.
  void save_as(const fs::path& target, bool expect_confirmation, std::size_t finished_before_done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string dialog = visible_windows("^Save File$").front();
      Process focus({xdotool_, "windowfocus", dialog}, {{"DISPLAY", display_}}, {}, dir_ / "focus.out",
                    dir_ / "focus.err");
      focus.wait();
      xdotool({"key", "ctrl+a"});
      xdotool({"type", "--delay", "20", target.string()});
      // The entry may still be completing the name from the folder listing.
      std::this_thread::sleep_for(1s);
      xdotool({"key", "Return"});
      // An existing file brings up a question whose default is to replace
      // it; it may take a moment to appear, and a Return that reaches the
      // chooser before it only asks again.
      const auto finished = [&] { return events("download-finished").size() >= finished_before_done; };
      for (int i = 0; i < 8 && expect_confirmation && !finished(); ++i) {
        if (wait_until(finished, 2s) || count_windows("^Save File$") == 0) break;
        xdotool({"key", "Return"});
      }
      if (wait_until(finished, 10s)) return;
    }
  }

  // The number of mapped windows whose name matches, now.
  std::size_t count_windows(const std::string& name) {
    Process p({xdotool_, "search", "--onlyvisible", "--name", name}, {{"DISPLAY", display_}}, {}, dir_ / "count.out",
              dir_ / "count.err");
    p.wait();
    std::stringstream out(read_file(dir_ / "count.out"));
    std::size_t n = 0;
    for (std::string id; std::getline(out, id);) ++n;
    return n;
  }

  std::string xdotool_;
  std::string display_;
  std::string main_window_;
  std::unique_ptr<Process> xvfb_;
};

#ifdef TESSARON_RUN_APP_HAS_GUI
// Asks a window to close the way a window manager's close button does.
void request_close(const std::string& display, const std::string& window_id) {
  ::Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  const ::Window window = std::stoul(window_id);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

TEST_F(AppWindowTest, ClosingTheWindowEndsTheProcessAndItsServer) {
  start_window();
  const int port = port_of(printed_url("window"));
  ASSERT_GT(port, 0);
  EXPECT_EQ(http_get(port, "/index.html", "127.0.0.1:" + std::to_string(port)).status, 200);
  request_close(display_, main_window_);
  EXPECT_EQ(launchers_.back()->wait(), 0);
  EXPECT_EQ(http_get(port, "/index.html", "127.0.0.1:" + std::to_string(port)).status, 0);  // refused
}
#endif

// The window with the application's own page comes up whole every time:
// the Home tab's five modules, its icon font and a session of the page.
// Twenty starts in a row, each closed as a user closes it.
#ifdef TESSARON_RUN_APP_HAS_GUI
// Twenty windows take a minute or two: the suite carries the slow label.
class AppWindowStartsSlow : public AppWindowTest {};

TEST_F(AppWindowStartsSlow, WithItsHomePageEveryTime) {
  constexpr int kStarts = 20;
  int whole = 0, reloaded = 0;
  std::string failures;
  for (int start = 0; start < kStarts; ++start) {
    const std::string name = "start" + std::to_string(start);
    launchers_.push_back(std::make_unique<Process>(std::vector<std::string>{kRunApp}, gui_env(),
                                                   std::vector<std::string>{"WAYLAND_DISPLAY", "TESSARON_IS_SPAWNED"},
                                                   dir_ / (name + ".out"), dir_ / (name + ".err")));
    Process& window = *launchers_.back();
    ASSERT_TRUE(window.started());
    const auto states = [&] {
      std::vector<nlohmann::json> out;
      std::stringstream lines(read_file(dir_ / (name + ".err")));
      const std::string prefix = "tessaron-window: page-state ";
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string value = nlohmann::json::parse(line.substr(prefix.size()));
        out.push_back(nlohmann::json::parse(value, nullptr, false));
      }
      return out;
    };
    const bool reported = wait_until([&] { return !states().empty(); }, 40s);
    const nlohmann::json state = reported ? states().back() : nlohmann::json();
    const bool ok = state.is_object() && state.value("modules", 0) == 5 && state.value("icons", false) &&
                    state.value("session", false) && state.value("title", "") == "Tessaron";
    if (ok) ++whole;
    else failures += "start " + std::to_string(start) + ": " + state.dump() + "\n" + read_file(dir_ / (name + ".err"));
    if (read_file(dir_ / (name + ".err")).find("tessaron-window: reload ") != std::string::npos) ++reloaded;
    const auto ids = visible_windows("^Tessaron$");
    request_close(display_, ids.front());
    EXPECT_EQ(window.wait(20s), std::optional<int>(0)) << "start " << start;
    launchers_.pop_back();
  }
  EXPECT_EQ(whole, kStarts) << failures;
  // How often a failed first load had to be repeated (for the log).
  std::cout << "window starts: " << whole << " of " << kStarts << " whole, " << reloaded << " after a reload\n";
}
#endif

TEST_F(AppWindowTest, AboutFromTheHelpMenuRaisesTheThreeLineAlert) {
  start_window();
  EXPECT_EQ(events("load-finished").front(), printed_url("window"));
  open_help_menu();
  xdotool({"key", "Down", "Down", "Return"});  // the separator is skipped
  ASSERT_TRUE(wait_until([&] { return !events("alert").empty(); })) << read_file(dir_ / "window.err");
  EXPECT_EQ(events("alert"),
            std::vector<std::string>{"Tessaron\nVersion 0.20.5\nStatistical Toolkit for Reliability Assessment in NDT"});
}

TEST_F(AppWindowTest, ViewDocumentationOpensTheGuideInANewWindow) {
  start_window();
  const std::string url = printed_url("window");
  open_help_menu();
  xdotool({"key", "Down", "Return"});
  ASSERT_TRUE(wait_until([&] { return !events("new-window").empty(); })) << read_file(dir_ / "window.err");
  EXPECT_EQ(events("new-window"), std::vector<std::string>{url + "guide.html"});
  EXPECT_EQ(visible_windows("^Guide page$").size(), 1u);
  EXPECT_TRUE(events("alert").empty());
}

TEST_F(AppWindowTest, LinkToAnotherSiteInANewContextGoesToTheSystemBrowser) {
  start_window();
  // The link sits at the page's top left, just below the menu bar.
  for (int attempt = 0; attempt < 3 && events("external").empty(); ++attempt) {
    xdotool({"mousemove", "--window", main_window_, "100", "55", "click", "1"});
    wait_until([&] { return !events("external").empty(); }, 10s);
  }
  EXPECT_EQ(events("external"), std::vector<std::string>{"https://example.org/tessaron/papers"});
  EXPECT_TRUE(wait_until([&] { return read_file(dir_ / "browsed") == "https://example.org/tessaron/papers\n"; }))
      << "the browser got '" << read_file(dir_ / "browsed") << "'; " << read_file(dir_ / "window.err");
  EXPECT_TRUE(events("external-failed").empty());
  EXPECT_TRUE(events("new-window").empty());
  EXPECT_TRUE(events("save-dialog").empty());
}

#ifdef TESSARON_RUN_APP_HAS_GUI
// A fitted study with a bootstrap, made by a session of the application and
// saved as a project; returns the page state it holds.
nlohmann::json make_fitted_project(const fs::path& file) {
  tessaron::app::Session s("0123456789abcdef0123456789abcdef", tessaron::app::SessionLimits{});
  s.start();
  std::ifstream in(fs::path(TESSARON_TEST_DATA_DIR).parent_path().parent_path() / "examples" / "data" /
                   "flaw_simulation.csv");
  std::stringstream csv;
  csv << in.rdbuf();
  s.on_upload("flaw_simulation.csv", csv.str());
  s.on_click("btn_run_diagnostics");
  s.on_input("pod_pois", nlohmann::json::array({"Length"}));
  s.on_click("btn_run_fit");
  s.join_worker();
  s.on_input("pod_n_boot", 20);
  s.on_click("btn_run_uq");
  s.join_worker();
  s.save_project(file);
  tessaron::SimulationStudy study;
  return nlohmann::json::parse(tessaron::project::open(file, study).extras.app_state_json);
}

// Save As, Open and the question before closing, through the window's File
// menu. The native dialogs answer with the path the test writes (a test
// cannot drive them); the rest is the real window, page and server.
TEST_F(AppWindowTest, ProjectSavedThroughTheWindowOpensAgainAfterARestart) {
  const fs::path prepared = dir_ / "saved" / "prepared.tessaron";
  const nlohmann::json prepared_state = make_fitted_project(prepared);
  ASSERT_FALSE(prepared_state["uq_metrics"].is_null());
  const fs::path answer = dir_ / "dialog-answer";
  auto env = gui_env();
  env["TESSARON_TEST_DIALOG_ANSWER"] = answer.string();
  env["TESSARON_TEST_CLOSE_ANSWER"] = "save";
  env["TESSARON_RECOVERY_DIR"] = (dir_ / "recovery").string();
  const auto start = [&] {
    launchers_.push_back(std::make_unique<Process>(std::vector<std::string>{kRunApp}, env,
                                                   std::vector<std::string>{"WAYLAND_DISPLAY", "TESSARON_IS_SPAWNED"},
                                                   dir_ / "window.out", dir_ / "window.err"));
    ASSERT_TRUE(wait_until([&] { return !events("page-state").empty(); }, 60s)) << read_file(dir_ / "window.err");
    main_window_ = visible_windows("^Tessaron$").front();
  };
  // Picks item `n` (1: Open, 2: Save, 3: Save As) of the File menu with the
  // dialog answering `path`, and waits for `event`.
  const auto file_menu = [&](int n, const fs::path& path, const char* event) {
    std::ofstream(answer) << path.string() << "\n";
    const std::size_t before = events(event).size();
    for (int attempt = 0; attempt < 3 && events(event).size() == before; ++attempt) {
      open_file_menu();
      std::vector<std::string> keys = {"key"};
      for (int i = 0; i < n; ++i) keys.push_back("Down");
      keys.push_back("Return");
      xdotool(keys);
      wait_until([&] { return events(event).size() > before; }, 60s);
    }
    ASSERT_GT(events(event).size(), before) << read_file(dir_ / "window.err");
  };
  const auto title_is = [&](const std::string& title) {
    return wait_until([&] { return !events("title").empty() && events("title").back() == title; }, 30s);
  };

  start();
  file_menu(1, prepared, "project-opened");
  EXPECT_EQ(events("project-opened").back(), prepared.string());
  EXPECT_TRUE(title_is("prepared \u2014 Tessaron")) << read_file(dir_ / "window.err");
  // Save As with a name typed without the extension: it is added.
  const fs::path again = dir_ / "saved" / "again.tessaron";
  file_menu(3, dir_ / "saved" / "again", "project-saved");
  EXPECT_EQ(events("project-saved").back(), again.string());
  EXPECT_TRUE(title_is("again \u2014 Tessaron"));
  // A change marks the title; closing asks, and the answer saves it.
  const std::string sid = events("project-session").back();
  const int port = port_of(printed_url("window"));
  EXPECT_EQ(http_post_json(port, "/api/session/" + sid + "/input", R"({"id": "num_rows", "value": 42})").status, 200);
  EXPECT_TRUE(title_is("\u2022 again \u2014 Tessaron")) << read_file(dir_ / "window.err");
  request_close(display_, main_window_);
  EXPECT_EQ(launchers_.back()->wait(30s), std::optional<int>(0)) << read_file(dir_ / "window.err");
  EXPECT_EQ(events("unsaved-question"), std::vector<std::string>{"again"});
  EXPECT_EQ(events("project-saved").size(), 2u);
  launchers_.pop_back();

  // The next start opens the file; a clean close asks nothing.
  start();
  file_menu(1, again, "project-opened");
  EXPECT_TRUE(title_is("again \u2014 Tessaron"));
  request_close(display_, main_window_);
  EXPECT_EQ(launchers_.back()->wait(30s), std::optional<int>(0)) << read_file(dir_ / "window.err");
  EXPECT_TRUE(events("unsaved-question").empty());

  // The file holds the fitted study with its bootstrap and the change.
  tessaron::SimulationStudy study;
  const auto opened = tessaron::project::open(again, study);
  const nlohmann::json state = nlohmann::json::parse(opened.extras.app_state_json);
  EXPECT_EQ(state["uq_metrics"], prepared_state["uq_metrics"]);
  EXPECT_EQ(state["fit_metrics"], prepared_state["fit_metrics"]);
  EXPECT_EQ(state["inputs"]["num_rows"], 42);
  ASSERT_TRUE(study.pod_results);
  EXPECT_EQ(study.pod_results->n_boot, 20);
  // Clean closes leave no recovery copies.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(dir_ / "recovery") || fs::is_empty(dir_ / "recovery", ec));
}
#endif

TEST_F(AppWindowTest, DownloadLandsWhereTheSaveDialogWasToldAndReplacesAConfirmedFile) {
  start_window();
  const fs::path target = dir_ / "saved" / "chosen_name.csv";
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::ofstream(target) << "older content that must be replaced\n";
    // The link fills the page; a click that comes before the page takes
    // input is repeated.
    const auto dialog_opened = [&] { return events("save-dialog").size() == static_cast<std::size_t>(round + 1); };
    for (int attempt = 0; attempt < 3 && !dialog_opened(); ++attempt) {
      xdotool({"mousemove", "--window", main_window_, "600", "400", "click", "1"});
      wait_until(dialog_opened, 10s);
    }
    ASSERT_TRUE(dialog_opened()) << read_file(dir_ / "window.err");
    EXPECT_EQ(events("save-dialog").back(), "sample.csv");
    save_as(target, /*expect_confirmation=*/round == 1, static_cast<std::size_t>(round + 1));
    ASSERT_EQ(events("download-finished").size(), static_cast<std::size_t>(round + 1))
        << read_file(dir_ / "window.err");
    EXPECT_EQ(events("download-finished").back(), target.string());
    EXPECT_EQ(read_file(target), "Length,Signal\n1.5,2.25\n");
    EXPECT_TRUE(events("download-failed").empty());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "saved"), fs::directory_iterator{}), 1);
}

}  // namespace
