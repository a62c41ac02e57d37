// SIGTERM ends the real run_app within two seconds whatever it is doing:
// with event streams and slow clients connected, and with a request busy in
// work that cannot be interrupted (a large upload being parsed, the
// diagnostics of a large file).
#include <gtest/gtest.h>

#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server/server.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

#ifdef TESSARON_RUN_APP_PATH
// Path to the run_app binary when the build defines it; when it is null, SetUp skips every test.
const char* const kRunApp = TESSARON_RUN_APP_PATH;
#else
const char* const kRunApp = nullptr;
#endif

// A CSV of `rows` rows of three numeric columns.
std::string csv_rows(std::size_t rows) {
  // Length runs from 0.5 to 10.49 and Angle from 0 to 59.9, with Signal an exact linear sum. For i
  // = 1: Length 0.87, Angle 5.3, Signal 1.74 + 0.265 = 2.005. std::to_string writes six decimals,
  // so each row adds many bytes.
  std::string out = "Length,Angle,Signal\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const double len = 0.5 + static_cast<double>((i * 37) % 1000) / 100.0;
    const double ang = static_cast<double>((i * 53) % 600) / 10.0;
    out += std::to_string(len) + "," + std::to_string(ang) + "," + std::to_string(2 * len + 0.05 * ang) + "\n";
  }
  return out;
}

// Connects to loopback, sends first_bytes once and leaves the socket open; returns -1 if the
// connection fails. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
int open_connection(int port, const std::string& first_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
  return fd;
}

class AppShutdown : public ::testing::Test {
 protected:
  pid_t pid = -1;
  int port = 0;
  fs::path dir = fs::temp_directory_path() / ("tessaron_shutdown_" + std::to_string(::getpid()));

  void SetUp() override {
    if (kRunApp == nullptr) GTEST_SKIP() << "run_app is not built";
    // The empty bin folder becomes the child's whole PATH, so --browser finds no program to start.
    fs::create_directories(dir / "bin");
    port = tessaron::app::get_free_port();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {kRunApp, "--browser", "--port", port_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No system browser: PATH holds an empty folder.
    std::string path_var = "PATH=" + (dir / "bin").string();
    std::vector<char*> envp = {path_var.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir / "out.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child's stdout goes to out.txt in the test folder, not to the test's own output.
    ASSERT_EQ(::posix_spawn(&pid, kRunApp, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    httplib::Client c("127.0.0.1", port);
    bool up = false;
    // Waits up to 300 × 50 ms, about 15 s, for the page to be served.
    for (int i = 0; i < 300 && !up; ++i) {
      up = static_cast<bool>(c.Get("/index.html"));
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "run_app did not start serving";
  }
  void TearDown() override {
    // A child still running (WNOHANG returns 0) is killed and reaped so it never outlives the
    // test.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  [[nodiscard]] httplib::Headers ours() const {
    return {{"X-Requested-With", "tessaron"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  }
  // Sends SIGTERM and returns the seconds until the process ended (or a
  // large number if it did not end within 10 s).
  double terminate_and_time() {
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    for (;;) {
      int status = 0;
      // Reaping clears pid so TearDown sends no further signal.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      // The 1e9 result makes any "less than two seconds" check fail.
      if (std::chrono::steady_clock::now() - t0 > 10s) return 1e9;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(AppShutdown, SigtermEndsTheServerWithinTwoSecondsDuringLongWork) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  auto s = c.Post("/api/session", ours(), "", "application/json");
  ASSERT_TRUE(s);
  const std::string sid = json::parse(s->body)["sid"];
  httplib::MultipartFormDataItems items = {{"file", csv_rows(300'000), "runs.csv", "text/csv"}};
  auto up = c.Post("/api/session/" + sid + "/upload", ours(), items);
  ASSERT_TRUE(up);
  // Streams and a slow client stay connected.
  std::vector<int> fds;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Twenty complete event-stream requests stay open.
  for (int i = 0; i < 20; ++i)
    fds.push_back(open_connection(port, "GET /api/session/" + sid + "/events HTTP/1.1\r\n" + host + "\r\n"));
  // The request line and Host are sent without the closing blank line, so the server waits on a
  // request that never finishes.
  fds.push_back(open_connection(port, "GET /index.html HTTP/1.1\r\n" + host));
  // The diagnostics of 300 000 rows run inside the request.
  std::thread busy([&] {
    httplib::Client b("127.0.0.1", port);
    b.set_read_timeout(120, 0);
    (void)b.Post("/api/session/" + sid + "/click", ours(), R"({"id":"btn_run_diagnostics"})", "application/json");
  });
  // Gives the diagnostics request time to start before SIGTERM.
  std::this_thread::sleep_for(500ms);
  const double seconds = terminate_and_time();
  // The busy client returns once the server's end of the connection closes.
  busy.join();
  for (int fd : fds) ::close(fd);
  EXPECT_LT(seconds, 2.0);
}

TEST_F(AppShutdown, SigtermEndsTheServerWithinTwoSecondsDuringAnUploadParse) {
  httplib::Client c("127.0.0.1", port);
  auto s = c.Post("/api/session", ours(), "", "application/json");
  ASSERT_TRUE(s);
  const std::string sid = json::parse(s->body)["sid"];
  std::thread busy([&] {
    httplib::Client b("127.0.0.1", port);
    b.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items = {{"file", csv_rows(900'000), "runs.csv", "text/csv"}};
    (void)b.Post("/api/session/" + sid + "/upload", ours(), items);
  });
  // Lets the 900,000-row upload reach the server, so SIGTERM arrives while it is being sent or
  // parsed.
  std::this_thread::sleep_for(700ms);
  const double seconds = terminate_and_time();
  busy.join();
  EXPECT_LT(seconds, 2.0);
}

}  // namespace
