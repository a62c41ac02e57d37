// What a request, an upload or a crowd of clients can cost the server:
// hostile JSON bodies on every route (deep nesting, huge strings, wrong
// types) answer 400 and the process keeps serving; a chunked upload is
// stopped at the limit while it arrives; hundreds of event streams and slow
// clients do not starve the page; abandoned and closed sessions give their
// memory back; every size a user can upload or type is refused, with a
// message, one step past its limit and accepted at it.
//
// The server runs in this process on a free loopback port. The load test is
// bounded in count and time and closes every connection it opened.
#include <gtest/gtest.h>

// Eigen (through the session) before httplib: see server.cpp.
#include "app/server/column_names.hpp"
#include "app/server/json_body.hpp"
#include "app/server/server.hpp"
#include "app/server/session.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using tessaron::app::Server;
using tessaron::app::ServerSettings;
using tessaron::app::Session;
using tessaron::app::SessionLimits;
using namespace std::chrono_literals;

// Resident memory of this process in bytes.
std::size_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A CSV of three numeric columns of about `bytes` bytes.
std::string csv_of_size(std::size_t bytes) {
  std::string out = "Length,Angle,Signal\n";
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const double len = 0.5 + static_cast<double>((i * 37) % 1000) / 100.0;
    const double ang = static_cast<double>((i * 53) % 600) / 10.0;
    out += std::to_string(len) + "," + std::to_string(ang) + "," + std::to_string(2 * len + 0.05 * ang) + "\n";
  }
  return out;
}

class ServerBounds : public ::testing::Test {
 protected:
  std::unique_ptr<Server> server;
  std::thread thread;
  std::filesystem::path www =
      std::filesystem::temp_directory_path() / ("tessaron_bounds_www_" + std::to_string(::getpid()));

  void start(ServerSettings settings = {}) {
    std::filesystem::create_directories(www);
    std::ofstream(www / "index.html") << "<!DOCTYPE html><title>Tessaron</title>";
    settings.www_dir = www;
    server = std::make_unique<Server>(std::move(settings));
    ASSERT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
    httplib::Client c("127.0.0.1", server->port());
    for (int i = 0; i < 100 && !c.Get("/index.html"); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    if (server) {
      server->stop();
      thread.join();
      server.reset();
    }
    std::filesystem::remove_all(www);
  }
  [[nodiscard]] httplib::Headers ours() const {
    return {{"X-Requested-With", "tessaron"}, {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}};
  }
  [[nodiscard]] httplib::Client client() const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  std::string new_session() {
    auto c = client();
    auto r = c.Post("/api/session", ours(), "", "application/json");
    if (!r || r->status != 200) return "";
    return json::parse(r->body)["sid"].get<std::string>();
  }
  // The page and an input change both answer.
  void expect_serving() {
    auto c = client();
    auto page = c.Get("/index.html");
    ASSERT_TRUE(page) << "the server no longer answers";
    EXPECT_EQ(page->status, 200);
    const std::string sid = new_session();
    ASSERT_FALSE(sid.empty());
    auto input = c.Post("/api/session/" + sid + "/input", ours(), R"({"id":"ui_max_gap","value":0.25})",
                        "application/json");
    ASSERT_TRUE(input);
    EXPECT_EQ(input->status, 200);
  }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct HostileBody {
  const char* name;
  std::string body;
  int status;               // expected answer
  const char* message;      // part of the error text ("" = any)
};

TEST_F(ServerBounds, HostileJsonBodiesOnEveryRouteAnswerAndTheServerKeepsServing) {
  start();
  const std::string sid = new_session();
  ASSERT_FALSE(sid.empty());
  const std::vector<HostileBody> bodies = {
      {"nested 200 000 deep", nested(200'000), 400, "nested more than 64 levels"},
      {"value nested 100 deep", R"({"id":"num_rows","value":)" + nested(100) + "}", 400, "nested"},
      {"nesting inside a string is text", R"({"id":"var_name_0","value":")" + nested(1000) + R"("})", 200, ""},
      {"value nested 50 deep", R"({"id":"input_cols","value":)" + nested(50) + "}", 200, ""},
      {"huge string", R"({"id":"var_name_0","value":")" + std::string(5u << 20, 'x') + R"("})", 413, "limit"},
      {"not JSON", "{\"id\": ", 400, "not JSON"},
      {"empty body", "", 400, "not JSON"},
      {"array", "[1,2,3]", 400, "expected"},
      {"string", "\"btn_restart\"", 400, "expected"},
      {"id is a number", R"({"id":5,"value":1})", 400, "expected"},
      {"id is an object", R"({"id":{"a":1}})", 400, "expected"},
      {"number input gets an object", R"({"id":"num_rows","value":{"a":[1,2]}})", 200, ""},
      {"selector gets mixed types", R"({"id":"input_cols","value":[1,null,{},"x"]})", 200, ""},
      {"outcome gets a list", R"({"id":"outcome_col","value":["a","b"]})", 200, ""},
      {"slider gets text", R"({"id":"slice_Length","value":"abc"})", 200, ""},
      {"threshold gets a huge number", R"({"id":"ui_min_r2","value":1e308})", 200, ""},
      {"remove with a huge row", R"({"id":"remove_99999999999999999999999"})", 200, ""},
      {"unknown button", R"({"id":"no_such_button"})", 200, ""},
  };
  auto c = client();
  for (const char* route : {"/input", "/click"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(route) + ": " + b.name);
      auto r = c.Post("/api/session/" + sid + route, ours(), b.body, "application/json");
      if (!r) {
        // Refused before its body was read: the connection was closed under
        // the client's feet, which is how a 413 without reading ends.
        EXPECT_EQ(b.status, 413);
        continue;
      }
      // The click route reads only the id: a value it ignores cannot fail it.
      if (std::string(route) == "/input" || b.status != 200) {
        if (!(std::string(route) == "/click" && std::string(b.name).find("value") != std::string::npos))
          EXPECT_EQ(r->status, b.status);
      }
      if (r->status >= 400 && *b.message) EXPECT_NE(r->body.find(b.message), std::string::npos) << r->body;
    }
  }
  // The other routes take no JSON; hostile bodies there change nothing.
  for (const std::string& route : std::vector<std::string>{"/api/session", "/api/session/" + sid + "/close"}) {
    SCOPED_TRACE(route);
    auto deep = c.Post(route, ours(), nested(200'000), "application/json");
    ASSERT_TRUE(deep);
    auto huge = c.Post(route, ours(), std::string(5u << 20, 'x'), "application/json");
    if (huge) EXPECT_EQ(huge->status, 413);
  }
  // Uploads that are not the expected form.
  const std::string sid2 = new_session();
  auto not_form = c.Post("/api/session/" + sid2 + "/upload", ours(), nested(200'000), "application/json");
  ASSERT_TRUE(not_form);
  EXPECT_EQ(not_form->status, 400);
  httplib::MultipartFormDataItems wrong_field = {{"data", "a,b\n1,2\n", "x.csv", "text/csv"}};
  auto wrong = c.Post("/api/session/" + sid2 + "/upload", ours(), wrong_field);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  httplib::MultipartFormDataItems deep_file = {{"file", nested(200'000), "deep.csv", "text/csv"}};
  auto deep_upload = c.Post("/api/session/" + sid2 + "/upload", ours(), deep_file);
  ASSERT_TRUE(deep_upload);
  EXPECT_EQ(deep_upload->status, 200);
  // Paths with numbers too large for their fields.
  auto plot = c.Get("/session/" + sid2 + "/plot/plot_signal/99999999999999999999999999.png");
  ASSERT_TRUE(plot);
  EXPECT_NE(plot->status, 200);
  // A body of unannounced length on a JSON route is refused before it is read.
  auto chunked = c.Post("/api/session/" + sid2 + "/input", ours(),
                        [](std::size_t offset, httplib::DataSink& sink) {
                          if (offset > (8u << 20)) {
                            sink.done();
                            return true;
                          }
                          const std::string piece(64 * 1024, '[');
                          return sink.write(piece.data(), piece.size());
                        },
                        "application/json");
  if (chunked) EXPECT_EQ(chunked->status, 411);
  expect_serving();
}

TEST(JsonBody, DepthIsCountedOutsideStringsOnly) {
  EXPECT_EQ(tessaron::app::json_nesting_depth(R"({"a":[1,{"b":[]}]})", 100), 4u);
  EXPECT_EQ(tessaron::app::json_nesting_depth(R"(["[[[[\"[[[", "]]]"])", 100), 1u);
  EXPECT_EQ(tessaron::app::json_nesting_depth(nested(1'000'000), 64), 65u);  // stops counting early
  const tessaron::app::JsonBodyLimits limits{.max_bytes = 100, .max_depth = 3};
  EXPECT_TRUE(std::holds_alternative<json>(tessaron::app::parse_json_body("[[[1]]]", limits)));
  EXPECT_TRUE(std::holds_alternative<std::string>(tessaron::app::parse_json_body("[[[[1]]]]", limits)));
  EXPECT_TRUE(std::holds_alternative<std::string>(tessaron::app::parse_json_body(std::string(101, ' '), limits)));
}

TEST_F(ServerBounds, ChunkedUploadIsStoppedAtTheLimitWhileItArrives) {
  start({.upload_limit_bytes = 1u << 20});
  const std::string sid = new_session();
  ASSERT_FALSE(sid.empty());
  const std::size_t before = rss_bytes();
  const std::string boundary = "----tessaronboundary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n"
                           "Content-Type: text/csv\r\n\r\nLength,Signal\n";
  const std::string rows = [] {
    std::string r;
    while (r.size() < 64 * 1024) r += "1.5,2.5\n";
    return r;
  }();
  std::size_t sent = 0;
  auto c = client();
  auto r = c.Post("/api/session/" + sid + "/upload", ours(),
                  [&](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(head.data(), head.size());
                    if (sent > (256u << 20)) {  // 256 MB: far past the limit
                      sink.done();
                      return true;
                    }
                    sent += rows.size();
                    return sink.write(rows.data(), rows.size());
                  },
                  "multipart/form-data; boundary=" + boundary);
  // The server stopped reading long before the end.
  EXPECT_LT(sent, 64u << 20);
  if (r && r->status == 200) {
    EXPECT_NE(r->body.find("more than the upload limit of 1 MB"), std::string::npos) << r->body;
  }
  EXPECT_LT(rss_bytes(), before + (48u << 20));
  // Nothing was stored: the selectors stay empty.
  auto check = c.Post("/api/session/" + sid + "/input", ours(), R"({"id":"ui_max_gap","value":0.3})",
                      "application/json");
  ASSERT_TRUE(check);
  EXPECT_FALSE(json::parse(check->body).contains("inputs"));
  // An announced oversize upload is refused with the same message.
  httplib::MultipartFormDataItems big = {{"file", csv_of_size(3u << 20), "big.csv", "text/csv"}};
  auto announced = c.Post("/api/session/" + sid + "/upload", ours(), big);
  ASSERT_TRUE(announced);
  EXPECT_NE(announced->body.find("more than the upload limit of 1 MB"), std::string::npos) << announced->body;
  expect_serving();
}

// A connection that stays open: an event stream that has started, or a slow
// client that has sent half a request line.
int open_connection(int port, const std::string& first_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first_bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(ServerBounds, TwoHundredStreamsAndFiftySlowClientsDoNotStarveThePage) {
  start();
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::string> sids;
  for (int i = 0; i < 20; ++i) sids.push_back(new_session());
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    const std::string request = "GET /api/session/" + sids[static_cast<std::size_t>(i % 20)] +
                                "/events HTTP/1.1\r\n" + host + "Accept: text/event-stream\r\n\r\n";
    const int fd = open_connection(port, request);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    const int fd = open_connection(port, "GET /index.html HTTP/1.1\r\n" + host);  // and then nothing
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Every stream has been answered (its headers arrived): each holds a thread.
  for (int i = 0; i < 200; ++i) {
    char buf[256];
    timeval tv{10, 0};
    ::setsockopt(fds[static_cast<std::size_t>(i)], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_GT(::recv(fds[static_cast<std::size_t>(i)], buf, sizeof buf, 0), 0) << "stream " << i << " got no answer";
  }
  std::vector<double> page_ms, input_ms;
  auto c = client();
  c.set_keep_alive(false);
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = c.Get("/index.html");
    auto t1 = std::chrono::steady_clock::now();
    auto input = c.Post("/api/session/" + sids[0] + "/input", ours(),
                        json{{"id", "ui_max_gap"}, {"value", 0.2 + 0.01 * round}}.dump(), "application/json");
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(page && input);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(input->status, 200);
    page_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    input_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  for (int fd : fds) ::close(fd);
  EXPECT_LT(median_ms(page_ms), 100.0);
  EXPECT_LT(median_ms(input_ms), 100.0);
}

TEST_F(ServerBounds, ClosedAndAbandonedSessionsGiveTheirMemoryBack) {
  start({.session_idle_seconds = 1, .session_sweep_seconds = 1});
  const std::string file = csv_of_size(5u << 20);
  // A first session warms the allocator and the parser up.
  {
    const std::string sid = new_session();
    auto c = client();
    httplib::MultipartFormDataItems items = {{"file", file, "runs.csv", "text/csv"}};
    ASSERT_TRUE(c.Post("/api/session/" + sid + "/upload", ours(), items));
    ASSERT_TRUE(c.Post("/api/session/" + sid + "/close", ours(), "", "application/json"));
  }
  const std::size_t before = rss_bytes();
  std::size_t peak = before;
  auto c = client();
  for (int i = 0; i < 100; ++i) {
    const std::string sid = new_session();
    ASSERT_FALSE(sid.empty());
    httplib::MultipartFormDataItems items = {{"file", file, "runs.csv", "text/csv"}};
    auto up = c.Post("/api/session/" + sid + "/upload", ours(), items);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200);
    ASSERT_TRUE(json::parse(up->body).contains("inputs")) << "the upload was not read";
    // Half the pages are closed, the others simply left.
    if (i % 2 == 0) ASSERT_TRUE(c.Post("/api/session/" + sid + "/close", ours(), "", "application/json"));
    peak = std::max(peak, rss_bytes());
  }
  for (int i = 0; i < 200 && server->session_count() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->session_count(), 0u);
  std::this_thread::sleep_for(200ms);
  const std::size_t after = rss_bytes();
  // 100 sessions of a 5 MB file would hold gigabytes; what is left is the
  // allocator's working set, not the sessions.
  EXPECT_LT(after, before + (150u << 20)) << "before " << before / 1048576 << " MB, peak " << peak / 1048576
                                          << " MB, after " << after / 1048576 << " MB";
}

TEST_F(ServerBounds, OneSessionHoldsLessThanThreeTimesItsFile) {
  start();
  const std::string file = csv_of_size(5u << 20);
  auto c = client();
  {
    const std::string warm = new_session();
    httplib::MultipartFormDataItems items = {{"file", file, "runs.csv", "text/csv"}};
    ASSERT_TRUE(c.Post("/api/session/" + warm + "/upload", ours(), items));
    ASSERT_TRUE(c.Post("/api/session/" + warm + "/close", ours(), "", "application/json"));
  }
  // The request's own copy of the file is the test's, not the server's.
  httplib::MultipartFormDataItems items = {{"file", file, "runs.csv", "text/csv"}};
  ::malloc_trim(0);
  const std::size_t before = rss_bytes();
  const std::string sid = new_session();
  ASSERT_TRUE(c.Post("/api/session/" + sid + "/upload", ours(), items));
  auto diag = c.Post("/api/session/" + sid + "/click", ours(), R"({"id":"btn_run_diagnostics"})", "application/json");
  ASSERT_TRUE(diag);
  ::malloc_trim(0);
  const std::size_t held = rss_bytes() - std::min(rss_bytes(), before);
  // The session keeps the uploaded table; the study's raw and validated rows
  // share its cells, and the raw bytes, the parser's field index, the
  // diagnostics' temporaries and their allocator pages are gone. All of it
  // stays within three times the file.
  EXPECT_LT(held, 3 * file.size()) << "held " << held / 1048576 << " MB for a file of " << file.size() / 1048576
                                   << " MB";
}

// ---- sizes a user can upload or type --------------------------------------

struct Page {
  std::vector<std::string> notifications;
  std::optional<json> modal;
  json inputs = json::object();
  void take(const json& u) {
    if (u.contains("notifications"))
      for (const auto& n : u["notifications"]) notifications.push_back(n["text"].get<std::string>());
    modal = u.contains("modal") ? std::optional<json>(u["modal"]) : std::nullopt;
    if (u.contains("inputs"))
      for (auto& [k, v] : u["inputs"].items()) inputs[k] = v;
  }
  [[nodiscard]] std::string last() const { return notifications.empty() ? "" : notifications.back(); }
};

std::string table_csv(std::size_t rows, std::size_t cols) {
  std::string out;
  for (std::size_t c = 0; c < cols; ++c) out += (c ? ",c" : "c") + std::to_string(c);
  out += '\n';
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out += (c ? "," : "") + std::to_string((r * 7 + c * 3) % 11);
    out += '\n';
  }
  return out;
}

struct UploadCase {
  const char* name;
  std::size_t rows, cols;
  const char* refusal;  // "" = accepted
};

class UploadLimits : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadLimits, AreRefusedOneStepPastTheLimitWithAMessage) {
  const auto& p = GetParam();
  Session session("0123456789abcdef0123456789abcdef",
                  SessionLimits{.max_rows = 50, .max_columns = 8, .max_cells = 240});
  Page page;
  page.take(session.start());
  page.take(session.on_upload("runs.csv", table_csv(p.rows, p.cols)));
  if (*p.refusal) {
    EXPECT_NE(page.last().find(p.refusal), std::string::npos) << page.last();
    EXPECT_EQ(page.inputs["outcome_col"]["choices"].size(), 0u);
  } else {
    EXPECT_EQ(page.inputs["outcome_col"]["choices"].size(), p.cols) << page.last();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadLimits,
    ::testing::Values(UploadCase{"rows_at_limit", 50, 3, ""},
                      UploadCase{"rows_past_limit", 51, 3, "more than 50 data rows, the limit"},
                      UploadCase{"columns_at_limit", 10, 8, ""},
                      UploadCase{"columns_past_limit", 10, 9, "the file has 9 columns, more than the limit of 8"},
                      UploadCase{"cells_at_limit", 30, 8, ""},
                      UploadCase{"cells_past_limit", 31, 8, "more than 240 cells (rows x columns), the limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLimitsDefaults, AMillionRowsOfThreeColumnsAreAcceptedAndThe1001stColumnIsNot) {
  const SessionLimits limits;
  EXPECT_EQ(limits.max_rows, 1'000'000u);
  EXPECT_GE(limits.max_cells, 3'000'000u);
  Session session("0123456789abcdef0123456789abcdef", limits);
  Page page;
  page.take(session.start());
  page.take(session.on_upload("wide.csv", table_csv(2, 1001)));
  EXPECT_NE(page.last().find("the file has 1001 columns, more than the limit of 1000"), std::string::npos);
}

TEST(SessionDesignLimits, SampleCountAndVariablesAreBoundedBeforeWork) {
  Session session("0123456789abcdef0123456789abcdef", SessionLimits{.max_design_variables = 3});
  Page page;
  page.take(session.start());
  page.take(session.on_input("var_name_0", "Length"));
  // At the limit the design is made; one more sample is refused at once.
  page.take(session.on_input("num_rows", 100'000));
  page.take(session.on_click("generate_btn"));
  EXPECT_EQ(page.last(), "Success! Framework generated.");
  for (double n : {100'001.0, 1e9, 1e300}) {
    page.take(session.on_input("num_rows", n));
    page.take(session.on_click("generate_btn"));
    ASSERT_TRUE(page.modal) << n;
    EXPECT_EQ((*page.modal)["items"], json::array({"A design holds at most 100000 samples."}));
  }
  // Variables: three rows are allowed, a fourth Add is refused.
  page.take(session.on_click("add_variable_btn"));
  page.take(session.on_click("add_variable_btn"));
  EXPECT_EQ(page.last(), "Success! Framework generated.");
  page.take(session.on_click("add_variable_btn"));
  EXPECT_EQ(page.last(), "A design holds at most 3 variables.");
}

TEST(SessionStudyLimits, DiagnosticsOfTooManyInputsAreRefusedBeforeWork) {
  Session session("0123456789abcdef0123456789abcdef", SessionLimits{.max_study_inputs = 3});
  Page page;
  page.take(session.start());
  for (std::size_t cols : {4u, 5u}) {  // 3 inputs + outcome, then 4 inputs + outcome
    page.take(session.on_upload("runs.csv", table_csv(40, cols)));
    page.take(session.on_click("btn_run_diagnostics"));
    const std::string refusal = "Diagnostics were not run: diagnostics take at most 3 inputs; 4 are selected.";
    if (cols == 4) EXPECT_NE(page.last(), refusal);
    else EXPECT_EQ(page.last(), refusal);
  }
}

TEST(ColumnNames, TwentyThousandEqualNamesAreMadeUniqueInLinearTime) {
  const std::vector<std::string> names(100'000, "Signal (mV)");
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = tessaron::app::sanitise_column_names(names);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(out.size(), names.size());
  EXPECT_EQ(out[0], "Signal_mV");
  EXPECT_EQ(out[1], "Signal_mV_1");
  EXPECT_EQ(out[99'999], "Signal_mV_99999");
  // Quadratic work would take minutes; linear work takes a fraction of a second.
  EXPECT_LT(seconds, 10.0);
  // A suffix already taken by a real column is skipped, as before.
  EXPECT_EQ(tessaron::app::sanitise_column_names({"a", "a_1", "a", "a"}),
            (std::vector<std::string>{"a", "a_1", "a_2", "a_3"}));
}

}  // namespace
