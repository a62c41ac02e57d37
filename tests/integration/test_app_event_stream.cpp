// The session's event stream as bytes on the wire, what a page that lost an
// update gets back from the session, and paths the server refuses.
//
// The stream is read over a plain socket so that every byte is seen: the
// keep-alive of an idle stream, and an update that follows a keep-alive,
// must both be well-formed server-sent events (no stray byte, no NUL).
#include <gtest/gtest.h>

// Eigen (through the session) before httplib: see server.cpp.
#include "app/server/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/server/server.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tessaron::app::Server;
using tessaron::app::ServerSettings;
using tessaron::app::Session;

// A plain socket connection that sends one request and reads the answer as
// it comes.
class RawConnection {
 public:
  // Connects to loopback and sends the whole request at once; if the connect fails or the send is
  // short, the socket is closed and ok() turns false, so callers check ok() before reading.
  RawConnection(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  /// Reads until `done(received)` holds or the deadline passes.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds deadline = 20s) {
    // One deadline bounds the whole call: each poll waits only for the time left, and a timeout or
    // poll error returns false.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // When the peer closes or recv fails, the result is whether what already arrived satisfies
      // `done`. This lets HTTP/1.0 answers be read to their end.
      if (n <= 0) return done(received_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The body of a chunked HTTP answer, as far as it has arrived in whole chunks.
std::string dechunk(const std::string& response) {
  // The body starts after the first blank line; until the headers are complete there is no body.
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  std::string body;
  std::size_t at = head_end + 4;
  while (at < response.size()) {
    const auto line_end = response.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // Each chunk is a hex size line, the bytes, then CRLF; e.g. "5\r\nhello\r\n" appends "hello".
    // Reading stops at the zero-size last chunk or at a chunk not yet fully received.
    const std::size_t size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    if (size == 0 || line_end + 2 + size + 2 > response.size()) break;
    body.append(response, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// One server-sent event (or comment block) of a stream.
struct StreamMessage {
  // Comment lines without their leading colon; ": keep-alive" is kept as " keep-alive".
  std::vector<std::string> comments;
  std::string event;
  // Several data lines of one message are joined with no separator.
  std::string data;
};

// Splits a stream into its messages; fails the test on any line that is
// not a comment, an event name or data, and on a NUL anywhere.
std::vector<StreamMessage> parse_stream(const std::string& body) {
  EXPECT_EQ(body.find('\0'), std::string::npos) << "a NUL byte in the stream";
  std::vector<StreamMessage> messages;
  std::size_t at = 0;
  while (at < body.size()) {
    // A message ends at a blank line; trailing text without one fails the test and is dropped.
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an unfinished message: '" << body.substr(at) << "'";
      break;
    }
    StreamMessage m;
    std::stringstream lines(body.substr(at, end - at));
    for (std::string line; std::getline(lines, line);) {
      // rfind(prefix, 0) == 0 tests for a prefix. Comments are checked first, so a line starting
      // with a colon is never read as data.
      if (line.rfind(":", 0) == 0) m.comments.push_back(line.substr(1));
      else if (line.rfind("event: ", 0) == 0) m.event = line.substr(7);
      else if (line.rfind("data: ", 0) == 0) m.data += line.substr(6);
      else ADD_FAILURE() << "not a line of an event stream: '" << line << "'";
    }
    messages.push_back(std::move(m));
    at = end + 2;
  }
  return messages;
}

class EventStream : public ::testing::Test {
 protected:
  std::unique_ptr<Server> server;
  std::thread thread;
  // The process id in the folder name keeps test processes that run at the same time apart.
  std::filesystem::path www =
      std::filesystem::temp_directory_path() / ("tessaron_stream_www_" + std::to_string(::getpid()));

  void SetUp() override {
    std::filesystem::create_directories(www);
    std::ofstream(www / "index.html") << "<!DOCTYPE html><title>Tessaron</title>";
    // A 300 ms keep-alive interval lets the idle-stream test see two keep-alives within a second
    // or so.
    server = std::make_unique<Server>(ServerSettings{.www_dir = www, .keep_alive_interval = 300ms});
    ASSERT_TRUE(server->bind());
    // run() blocks until stop(), so it gets its own thread.
    thread = std::thread([this] { server->run(); });
    httplib::Client c("127.0.0.1", server->port());
    // Waits up to about a second (100 tries, 10 ms apart) until the server answers, so the tests
    // do not race its start.
    for (int i = 0; i < 100 && !c.Get("/index.html"); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    // stop() must come before join(), or the join would wait on run() forever.
    server->stop();
    thread.join();
    std::filesystem::remove_all(www);
  }
  // The headers that mark a request as coming from the application's own page; every POST here
  // sends them.
  [[nodiscard]] httplib::Headers ours() const {
    return {{"X-Requested-With", "tessaron"}, {"Origin", "http://127.0.0.1:" + std::to_string(server->port())}};
  }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string new_session() {
    httplib::Client c("127.0.0.1", server->port());
    auto res = c.Post("/api/session", ours(), "", "application/json");
    EXPECT_TRUE(res && res->status == 200);
    // On failure the test is already marked failed and the id is empty.
    return res ? json::parse(res->body)["sid"].get<std::string>() : std::string();
  }
  json post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", server->port());
    auto res = c.Post(path, ours(), body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? json::parse(res->body) : json();
  }
};

TEST_F(EventStream, IdleStreamSendsWellFormedKeepAlivesThatNameTheNextUpdate) {
  const std::string sid = new_session();
  // The stream is requested over a raw HTTP/1.1 connection, so its answer arrives chunked and is
  // read with dechunk.
  RawConnection stream(server->port(), "GET /api/session/" + sid + "/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.ok());
  // Two keep-alives: the stream stays open and sends the same bytes again.
  const std::string keep_alive = ": keep-alive\n\nevent: sync\ndata: {\"seq\": 1}\n\n";
  ASSERT_TRUE(stream.read_until([&](const std::string& r) { return dechunk(r).size() >= 2 * keep_alive.size(); }))
      << stream.received();
  EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
  const std::string body = dechunk(stream.received());
  // No update comes between the first two keep-alives, so their bytes are identical.
  EXPECT_EQ(body.substr(0, 2 * keep_alive.size()), keep_alive + keep_alive);
  const auto messages = parse_stream(body);
  // Two keep-alives make four messages: a comment block and a sync event each.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0].comments, std::vector<std::string>{" keep-alive"});
  EXPECT_EQ(messages[1].event, "sync");
  EXPECT_EQ(json::parse(messages[1].data), (json{{"seq", 1}}));
  EXPECT_EQ(tessaron::app::keep_alive_message(7), ": keep-alive\n\nevent: sync\ndata: {\"seq\": 7}\n\n");
}

TEST_F(EventStream, UpdateAfterAKeepAliveArrivesWhole) {
  const std::string sid = new_session();
  const std::string base = "/api/session/" + sid;
  RawConnection stream(server->port(), "GET " + base + "/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.ok());
  // Waiting for the first sync event ensures a keep-alive went out before any update.
  ASSERT_TRUE(stream.read_until([](const std::string& r) { return dechunk(r).find("event: sync") != std::string::npos; }));

  // A fit runs on a worker; its progress and its end come on the stream.
  std::ostringstream csv;
  csv << "Length,Signal\n";
  // Forty rows with Length from 0.5 to 10.25 in steps of 0.25 and Signal near twice Length, plus
  // an offset of 0 to 0.4 from (i*7)%5.
  for (int i = 0; i < 40; ++i) csv << 0.5 + 0.25 * i << "," << 2.0 * (0.5 + 0.25 * i) + 0.1 * ((i * 7) % 5) << "\n";
  httplib::Client c("127.0.0.1", server->port());
  httplib::MultipartFormDataItems items = {{"file", csv.str(), "runs.csv", "text/csv"}};
  ASSERT_TRUE(c.Post(base + "/upload", ours(), items));
  post(base + "/input", {{"id", "pod_pois"}, {"value", {"Length"}}});
  post(base + "/input", {{"id", "pod_model_override"}, {"value", "Polynomial"}});
  const json pressed = post(base + "/click", {{"id", "btn_run_fit"}});
  // The press's own answer carries a sequence number; every update the worker sends afterwards
  // must follow it.
  const std::uint64_t pressed_seq = pressed["seq"];
  ASSERT_TRUE(stream.read_until(
      [](const std::string& r) { return dechunk(r).find("Model Fit Complete") != std::string::npos; }, 120s))
      << dechunk(stream.received());

  std::vector<std::uint64_t> seqs;
  bool keep_alive_before_data = false;
  for (const auto& m : parse_stream(dechunk(stream.received()))) {
    // Becomes true if any comment block comes before the first update.
    if (!m.comments.empty()) keep_alive_before_data = keep_alive_before_data || seqs.empty();
    // Updates are data-only messages; sync events carry an event name and are skipped.
    if (m.event.empty() && !m.data.empty()) {
      // Parsing without exceptions turns bad JSON into a discarded value, so the next assertion
      // prints the text instead of aborting.
      const json update = json::parse(m.data, nullptr, false);
      ASSERT_TRUE(update.is_object()) << m.data;
      seqs.push_back(update["seq"]);
    }
  }
  EXPECT_TRUE(keep_alive_before_data);
  ASSERT_FALSE(seqs.empty());
  // Every update the worker made, numbered on from the press's answer.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], pressed_seq + 1 + i);
}

TEST_F(EventStream, ControlCharactersInAPathAreRefused) {
  std::ofstream(www / "data.png") << "not really a picture";
  // Each path carries an encoded control byte (NUL, 0x01, newline, DEL). Each must get 404 and
  // never the index page, even where cutting the path at that byte would name a file that exists.
  for (const std::string path : {"/index.html%00.png", "/index.html%00", "/index.html%01.png", "/index%0a.html",
                                 "/index.html%7F", "/api/session%00"}) {
    RawConnection get(server->port(), "GET " + path + " HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
    // `done` never holds, so reading lasts until the server closes the HTTP/1.0 connection or 5 s
    // pass; either way some answer must have arrived.
    ASSERT_TRUE(get.read_until([](const std::string&) { return false; }, 5s) || !get.received().empty());
    EXPECT_EQ(get.received().substr(0, 12), "HTTP/1.1 404") << path << ": " << get.received().substr(0, 60);
    EXPECT_EQ(get.received().find("<title>Tessaron</title>"), std::string::npos) << path;
  }
  // The same request without a control byte succeeds, so the 404s come from the bytes and not from
  // the request form.
  RawConnection fine(server->port(), "GET /index.html HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
  fine.read_until([](const std::string&) { return false; }, 5s);
  EXPECT_EQ(fine.received().substr(0, 12), "HTTP/1.1 200");
}

TEST_F(EventStream, ResyncRouteAnswersWithTheMissedUpdates) {
  const std::string sid = new_session();
  const std::string base = "/api/session/" + sid;
  const json first = post(base + "/input", {{"id", "num_rows"}, {"value", 12}});
  const json second = post(base + "/click", {{"id", "add_variable_btn"}});
  // Resync from the first answer's number replays updates from that number on, inclusive. Both
  // answers come back in order, with no full state.
  const json replay = post(base + "/resync", {{"from", first["seq"]}});
  ASSERT_FALSE(replay.contains("full"));
  EXPECT_EQ(replay["updates"], (json::array({first, second})));
  httplib::Client c("127.0.0.1", server->port());
  // A sequence number that is not a number is a bad request.
  auto bad = c.Post(base + "/resync", ours(), R"({"from": "x"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// ---------------------------------------------------------------- session

std::string study_csv(int n) {
  std::ostringstream out;
  out << "Length,Angle,Signal\n";
  for (int i = 0; i < n; ++i) {
    // For n = 30, (i*37)%n and (i*53)%n each visit every value 0..29 once, so Length spreads over
    // [0.5, 10) and Angle over [0, 60) without repeats. Signal is 2·Length + 0.05·Angle plus 0 to
    // 0.4.
    const double len = 0.5 + 9.5 * ((i * 37) % n) / n, ang = 60.0 * ((i * 53) % n) / n;
    out << len << "," << ang << "," << 2 * len + 0.05 * ang + 0.1 * ((i * 7) % 5) << "\n";
  }
  return out.str();
}

TEST(SessionResync, ReplaysKeptUpdatesInOrder) {
  Session s("0123456789abcdef0123456789abcdef", 1u << 20);
  // The answer of start() is number 0, so given[k] carries number k and resync(k) must return
  // given[k..].
  std::vector<json> given = {s.start()};
  given.push_back(s.on_upload("runs.csv", study_csv(30)));
  given.push_back(s.on_input("ui_max_gap", 0.3));
  given.push_back(s.on_click("add_variable_btn"));
  for (std::uint64_t from = 0; from < given.size(); ++from) {
    const json answer = s.resync(from);
    EXPECT_FALSE(answer.contains("full"));
    EXPECT_EQ(answer["updates"], json(std::vector<json>(given.begin() + static_cast<long>(from), given.end())));
  }
  // Resync from the next unused number has nothing to replay.
  EXPECT_EQ(s.resync(given.size())["updates"], json::array());
}

TEST(SessionResync, TooOldAGapGetsTheWholeStateWithTheInputsAsTheSessionKnowsThem) {
  Session s("0123456789abcdef0123456789abcdef", 1u << 20);
  s.start();
  s.on_upload("runs.csv", study_csv(30));
  s.on_input("input_cols", json::array({"Length"}));
  s.on_click("btn_run_diagnostics");
  // Far more updates than are kept.
  for (int i = 0; i < 300; ++i) s.on_input("num_rows", 100 + i);
  const std::uint64_t next = s.next_seq();
  const json answer = s.resync(1);
  // When the gap is older than what is kept, the answer is one full-state update flagged "full"
  // that takes the next number itself.
  ASSERT_EQ(answer.value("full", false), true);
  ASSERT_EQ(answer["updates"].size(), 1u);
  const json& u = answer["updates"][0];
  EXPECT_EQ(u["seq"], next);
  // Building the full state uses up one sequence number.
  EXPECT_EQ(s.next_seq(), next + 1);
  std::set<std::string> ids;
  for (const auto& o : u["outputs"]) ids.insert(o["id"].get<std::string>());
  for (const char* id : {"validation_status", "validation_results_table", "viz_content", "fit_main_ui",
                         "explorer_warnings_ui", "uq_results_ui", "preview_experimental_design"})
    EXPECT_TRUE(ids.count(id)) << id;
  // Selectors carry their choices and the user's selection, not their defaults.
  EXPECT_EQ(u["inputs"]["input_cols"]["value"], json::array({"Length"}));
  EXPECT_EQ(u["inputs"]["input_cols"]["choices"], json::array({"Length", "Angle", "Signal"}));
  EXPECT_EQ(u["inputs"]["outcome_col"]["value"], "Signal");
  // No work runs: no button stays busy, no progress notification stays.
  EXPECT_EQ(u["busy"], (json{{"btn_run_fit", false}, {"btn_run_uq", false}}));
  EXPECT_EQ(u["remove_notifications"], (json::array({"fit_toast", "spec_toast", "uq_toast"})));
  // The next update is an ordinary one again, and only what changed.
  const json after = s.on_input("ui_min_r2", 0.5);
  EXPECT_EQ(after["seq"], next + 1);
  // The full state does not stick: the next answer has no outputs because none changed.
  EXPECT_FALSE(after.contains("outputs"));
}

}  // namespace
