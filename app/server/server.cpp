#include "app/server/server.hpp"

// Eigen (through the session) before httplib: glibc's resolver header,
// which httplib pulls in, defines a macro `_res` that breaks Eigen.
#include "app/server/session.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "app/server/recovery.hpp"
#include "app/server/thread_pool.hpp"
#include "tessaron/project/project.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

namespace tessaron::app {

using json = nlohmann::json;

int get_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket to probe a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1 to probe a free port");
  return port;
}

namespace {

// 128 random bits as 32 hex digits.
std::string new_session_id() {
  static std::mutex mu;
  static std::random_device rd;
  std::lock_guard lock(mu);
  std::string id;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = rd();
    for (int j = 0; j < 8; ++j) {
      id += hex[word & 0xF];
      word >>= 4;
    }
  }
  return id;
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, json{{"error", message}}, status);
}

bool has_control_character(const std::string& path) {
  return std::any_of(path.begin(), path.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// glibc keeps memory freed by other threads in their arenas; a session's
// tables are large, so after sessions end the free pages go back to the
// system at once.
void return_free_memory() { ::malloc_trim(0); }

// Memory that a worker thread frees stays in that thread's glibc arena, and
// malloc_trim cannot return the free top of an arena other than the main
// one: one diagnostics run of a 180 000-row upload left 35 MB resident in a
// pool worker's arena, four times the table. With one arena for the whole
// process every freed page can go back; measured on that run, the work took
// the same processor time. (Fixed mmap or trim thresholds would also do it,
// but made the run two to eight times slower by mapping and faulting every
// large temporary afresh.) Set before the server's threads allocate.
void use_one_allocator_arena() {
  static const bool once = [] { return ::mallopt(M_ARENA_MAX, 1) == 1; }();
  (void)once;
}

// A request's body as JSON within the limits, or a 400 answer.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res, const JsonBodyLimits& limits) {
  auto parsed = parse_json_body(req.body, limits);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    send_error(res, 400, *message);
    return std::nullopt;
  }
  return std::move(std::get<json>(parsed));
}

constexpr const char* kUploadPath = "/upload";

// The announced length of a body; empty when none or not a number.
std::optional<std::size_t> content_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

namespace {

// An attachment's header: the name as plain ASCII for old clients and in
// full (UTF-8, percent-encoded) for the others.
std::string content_disposition(const std::string& filename) {
  std::string ascii, encoded;
  static const char* hex = "0123456789ABCDEF";
  for (char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    ascii += (c >= 0x20 && c < 0x7F && ch != '"' && ch != '\\') ? ch : '_';
    if (std::isalnum(c) || ch == '.' || ch == '-' || ch == '_') {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

std::string keep_alive_message(std::uint64_t next_seq) {
  return ": keep-alive\n\nevent: sync\ndata: {\"seq\": " + std::to_string(next_seq) + "}\n\n";
}

struct Server::Impl {
  ServerSettings settings;
  httplib::Server http;
  int port = 0;
  mutable std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // The sweeper drops idle sessions on a timer, not only when a new one
  // arrives, so an abandoned page's memory goes within the idle time.
  std::thread sweeper;
  std::mutex sweeper_mu;
  std::condition_variable sweeper_cv;
  bool sweeper_stop = false;
  // Recovery copies left by ended processes, offered until restored or
  // discarded (by file name); and the thread that copies unsaved work.
  mutable std::mutex orphans_mu;
  std::map<std::string, recovery::OrphanCopy> orphans;
  std::thread keeper;

  explicit Impl(ServerSettings s) : settings(std::move(s)) {
    settings.session_limits.upload_limit_bytes = settings.upload_limit_bytes;
    for (auto& copy : recovery::find_orphans(settings.recovery_folder)) orphans.emplace(copy.id, std::move(copy));
  }

  void start_keeper() {
    if (settings.recovery_folder.empty()) return;
    keeper = std::thread([this] {
      const auto interval = std::max(settings.recovery_interval, std::chrono::milliseconds(100));
      std::unique_lock lock(sweeper_mu);
      while (!sweeper_cv.wait_for(lock, interval, [this] { return sweeper_stop; })) {
        lock.unlock();
        std::vector<std::shared_ptr<Session>> all;
        {
          std::lock_guard l(sessions_mu);
          for (auto& [id, s] : sessions) all.push_back(s);
        }
        for (auto& s : all) s->write_recovery();
        lock.lock();
      }
    });
  }

  void start_sweeper() {
    sweeper = std::thread([this] {
      std::unique_lock lock(sweeper_mu);
      while (!sweeper_cv.wait_for(lock, std::chrono::seconds(std::max(1, settings.session_sweep_seconds)),
                                  [this] { return sweeper_stop; })) {
        lock.unlock();
        drop_idle();
        lock.lock();
      }
    });
  }

  void stop_sweeper() {
    {
      std::lock_guard lock(sweeper_mu);
      sweeper_stop = true;
    }
    sweeper_cv.notify_all();
    if (sweeper.joinable()) sweeper.join();
    if (keeper.joinable()) keeper.join();
  }

  // Drops sessions idle for longer than the setting (not while their work
  // runs) and hands their memory back.
  void drop_idle() {
    std::vector<std::shared_ptr<Session>> dropped;
    {
      std::lock_guard lock(sessions_mu);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second->idle_seconds() > settings.session_idle_seconds && !it->second->busy()) {
          dropped.push_back(it->second);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (dropped.empty()) return;
    for (auto& s : dropped) s->close();
    dropped.clear();
    return_free_memory();
  }

  [[nodiscard]] bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  // State-changing requests come from our own page: its Origin (when the
  // browser sends one) is ours, and it carries a header that a form or a
  // simple cross-site request cannot set.
  [[nodiscard]] bool origin_allowed(const httplib::Request& req) const {
    if (req.get_header_value("X-Requested-With") != "tessaron") return false;
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard lock(sessions_mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  std::shared_ptr<Session> create() {
    drop_idle();
    auto session = std::make_shared<Session>(new_session_id(), settings.session_limits);
    if (!settings.recovery_folder.empty())
      session->set_recovery_file(recovery::copy_file(settings.recovery_folder, ::getpid(), session->id()));
    std::lock_guard lock(sessions_mu);
    sessions[session->id()] = session;
    return session;
  }

  void drop(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(sessions_mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = it->second;
      sessions.erase(it);
    }
    s->close();
    s.reset();
    return_free_memory();
  }

  // Runs `fn` with the session named in the path, answering 404 for an
  // unknown one (an old page after a restart of the application).
  template <class Fn>
  void with_session(const httplib::Request& req, httplib::Response& res, Fn fn) {
    auto s = find(req.matches[1]);
    if (!s) return send_error(res, 404, "This page's session has ended. Reload the page to start a new one.");
    fn(*s);
  }

  void install_routes() {
    // Every open event stream and every slow client holds a thread: the
    // pool grows with them (to a high cap), and time-outs drop clients that
    // stop sending or reading.
    const std::size_t max_threads = settings.max_threads;
    http.new_task_queue = [max_threads] { return new GrowingThreadPool(max_threads); };
    http.set_read_timeout(settings.io_timeout_seconds, 0);
    http.set_write_timeout(settings.io_timeout_seconds, 0);
    // Uploads (the only large bodies) are multipart forms: the file plus a
    // little framing. A larger announced body is skipped unread.
    http.set_payload_max_length(settings.upload_limit_bytes + (1u << 20));
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      send_error(res, 500, "The request failed: " + what);
    });
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_allowed(req)) {
        res.status = 403;
        res.set_content("Forbidden host", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A control character (a NUL in particular) has no place in any of
      // our paths; the static handler would cut the name at it and serve
      // another file under a type taken from the whole name.
      if (has_control_character(req.path)) {
        res.status = 404;
        res.set_content("Not found", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "GET" && req.method != "HEAD" && !origin_allowed(req)) {
        res.status = 403;
        res.set_content("Forbidden origin", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Bodies are bounded before they are read: only the upload route
      // reads a body of unannounced length (chunked), and it stops at the
      // limit; every other body must announce a length within the JSON limit.
      if (req.method != "GET" && req.method != "HEAD") {
        const bool upload = req.path.size() > std::char_traits<char>::length(kUploadPath) &&
                            req.path.ends_with(kUploadPath);
        if (!upload) {
          if (req.has_header("Transfer-Encoding")) {
            send_error(res, 411, "A request body must announce its length.");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
          }
          const auto length = content_length(req);
          if (req.has_header("Content-Length") && (!length || *length > settings.json_limits.max_bytes)) {
            send_error(res, 413,
                       "The request body is more than the limit of " + std::to_string(settings.json_limits.max_bytes) +
                           " bytes.");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
          }
        }
      }
      // The bundled httplib compresses with Brotli at its highest level on
      // the fly, which makes large scripts take seconds; everything here is
      // local, so responses go out uncompressed.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
    });

    http.Post("/api/session", [this](const httplib::Request&, httplib::Response& res) {
      auto s = create();
      json update = s->start();
      send_json(res, json{{"sid", s->id()},
                          {"upload_limit_bytes", settings.upload_limit_bytes},
                          {"update", std::move(update)}});
    });

    const std::string sid = "/api/session/([0-9a-f]{32})";
    http.Post(sid + "/input", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        auto parsed = json_body(req, res, settings.json_limits);
        if (!parsed) return;
        json& body = *parsed;
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
          return send_error(res, 400, "expected {\"id\": ..., \"value\": ...}");
        send_json(res, s.on_input(body["id"].get<std::string>(), body.value("value", json(nullptr))));
      });
    });
    http.Post(sid + "/click", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        auto parsed = json_body(req, res, settings.json_limits);
        if (!parsed) return;
        json& body = *parsed;
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
          return send_error(res, 400, "expected {\"id\": ...}");
        send_json(res, s.on_click(body["id"].get<std::string>()));
      });
    });
    // The upload is read by the route itself, field by field, and stopped
    // as soon as the file passes the limit, whether its length was
    // announced or it arrives in chunks: nothing larger is ever held.
    http.Post(sid + kUploadPath, [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
      auto s = find(req.matches[1]);
      if (!s) {
        res.set_header("Connection", "close");  // its body stays unread
        return send_error(res, 404, "This page's session has ended. Reload the page to start a new one.");
      }
      if (!req.is_multipart_form_data()) {
        res.set_header("Connection", "close");
        return send_error(res, 400, "expected a file field named 'file'");
      }
      const std::size_t limit = settings.upload_limit_bytes;
      const std::optional<std::size_t> announced = content_length(req);
      std::string filename, content;
      bool in_file = false, have_file = false, too_large = false;
      const bool complete = read(
          [&](const httplib::MultipartFormData& field) {
            in_file = field.name == "file" && !have_file;
            if (in_file) {
              have_file = true;
              filename = field.filename;
              if (announced) content.reserve(std::min(*announced, limit));
            }
            return true;
          },
          [&](const char* data, std::size_t n) {
            if (!in_file) return true;
            if (content.size() + n > limit) {
              too_large = true;
              return false;
            }
            content.append(data, n);
            return true;
          });
      if (too_large || (announced && *announced > settings.upload_limit_bytes + (1u << 20))) {
        content = std::string();
        res.set_header("Connection", "close");
        return send_json(res, s->on_upload_too_large(filename, announced));
      }
      if (!complete || !have_file) {
        res.set_header("Connection", "close");
        return send_error(res, 400, "expected a file field named 'file'");
      }
      // A project file (browser mode) comes through the same bounded route.
      json update = req.get_param_value("as") == "project" ? s->on_project_upload(filename, content)
                                                           : s->on_upload(filename, content);
      content = std::string();
      send_json(res, update);
    });
    // The page closes after its user was asked about unsaved work: its
    // recovery copy goes with it.
    http.Post(sid + "/close", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto s = find(req.matches[1])) s->drop_recovery();
      drop(req.matches[1]);
      send_json(res, json::object());
    });
    http.Post(sid + "/project/name", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        auto parsed = json_body(req, res, settings.json_limits);
        if (!parsed) return;
        json& body = *parsed;
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
          return send_error(res, 400, "expected {\"name\": ...}");
        send_json(res, s.rename_project(body["name"].get<std::string>()));
      });
    });
    // Recovery copies left by a crash: listed, restored into a session, or
    // discarded. The page names a copy by the id it was given; no path
    // comes from the page.
    http.Get("/api/recovery", [this](const httplib::Request&, httplib::Response& res) {
      json copies = json::array();
      std::lock_guard lock(orphans_mu);
      for (const auto& [id, c] : orphans)
        copies.push_back({{"id", id}, {"name", c.name}, {"saved_at", c.saved_at}, {"rows", c.rows},
                          {"file", c.original ? json(c.original->filename().string()) : json(nullptr)}});
      std::sort(copies.begin(), copies.end(),
                [](const json& a, const json& b) { return a["saved_at"].get<std::string>() > b["saved_at"].get<std::string>(); });
      send_json(res, json{{"copies", std::move(copies)}});
    });
    http.Post(sid + "/recovery/restore", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        auto parsed = json_body(req, res, settings.json_limits);
        if (!parsed) return;
        const json& body = *parsed;
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
          return send_error(res, 400, "expected {\"id\": ...}");
        std::optional<recovery::OrphanCopy> copy;
        {
          std::lock_guard lock(orphans_mu);
          auto it = orphans.find(body["id"].get<std::string>());
          if (it != orphans.end()) copy = it->second;
        }
        if (!copy) return send_error(res, 404, "That recovery copy is no longer there.");
        try {
          json update = s.restore_recovery(copy->file, copy->name, copy->original);
          // The session holds the work now, with its own copy.
          recovery::remove_copy(copy->file);
          std::lock_guard lock(orphans_mu);
          orphans.erase(copy->id);
          send_json(res, update);
        } catch (const std::exception& e) {
          send_error(res, 422, std::string("The unsaved work could not be restored: ") + e.what());
        }
      });
    });
    http.Post("/api/recovery/discard", [this](const httplib::Request& req, httplib::Response& res) {
      auto parsed = json_body(req, res, settings.json_limits);
      if (!parsed) return;
      const json& body = *parsed;
      if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
        return send_error(res, 400, "expected {\"id\": ...}");
      std::lock_guard lock(orphans_mu);
      auto it = orphans.find(body["id"].get<std::string>());
      if (it == orphans.end()) return send_error(res, 404, "That recovery copy is no longer there.");
      recovery::remove_copy(it->second.file);
      orphans.erase(it);
      send_json(res, json::object());
    });
    // A page that misses an update (a dropped event) asks for every update
    // from the one it lacks; the session replays them, or re-renders the
    // page's whole state when they are no longer kept.
    http.Post(sid + "/resync", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        auto parsed = json_body(req, res, settings.json_limits);
        if (!parsed) return;
        json& body = *parsed;
        if (!body.is_object() || !body.contains("from") || !body["from"].is_number_unsigned())
          return send_error(res, 400, "expected {\"from\": <update number>}");
        send_json(res, s.resync(body["from"].get<std::uint64_t>()));
      });
    });
    http.Get(sid + "/events", [this](const httplib::Request& req, httplib::Response& res) {
      auto s = find(req.matches[1]);
      if (!s) return send_error(res, 404, "unknown session");
      res.set_header("Cache-Control", "no-store");
      const auto keep_alive = settings.keep_alive_interval;
      res.set_chunked_content_provider("text/event-stream", [s, keep_alive](std::size_t, httplib::DataSink& sink) {
        auto events = s->wait_events(keep_alive);
        if (events.empty() && s->closed()) return false;
        if (events.empty()) {
          // Keeps the connection open, tells us whether the page is still
          // there, and lets a page that lost the last update notice it.
          const std::string msg = keep_alive_message(s->next_seq());
          return sink.write(msg.data(), msg.size());
        }
        for (auto& e : events) {
          std::string msg = "data: " + e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
          if (!sink.write(msg.data(), msg.size())) return false;
        }
        return true;
      });
    });

    http.Get(R"(/session/([0-9a-f]{32})/plot/([a-z_0-9]+)/([0-9]{1,18})\.png)",
             [this](const httplib::Request& req, httplib::Response& res) {
               with_session(req, res, [&](Session& s) {
                 // The page names the width of the plot's box and the
                 // screen's pixel ratio, so the figure is drawn for them.
                 std::optional<PlotPlace> place;
                 if (req.has_param("w")) {
                   char* end = nullptr;
                   const long w = std::strtol(req.get_param_value("w").c_str(), &end, 10);
                   const double dpr = req.has_param("dpr") ? std::strtod(req.get_param_value("dpr").c_str(), nullptr) : 1.0;
                   if (end != nullptr && *end == '\0' && w > 0) place = PlotPlace{static_cast<int>(std::min(w, 100000L)), dpr};
                 }
                 auto image = s.plot_png(req.matches[2], std::stoull(req.matches[3]), place);
                 if (!image) {
                   res.status = 204;
                   return;
                 }
                 res.set_header("Cache-Control", "private, max-age=3600");
                 res.set_content(reinterpret_cast<const char*>(image->png.data()), image->png.size(), "image/png");
               });
             });
    http.Get(R"(/session/([0-9a-f]{32})/download/([a-z_0-9]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               with_session(req, res, [&](Session& s) {
                 auto file = s.download(req.matches[2]);
                 if (!file) {
                   res.status = 404;
                   res.set_content("Nothing to download yet.", "text/plain");
                   return;
                 }
                 res.set_header("Cache-Control", "no-store");
                 res.set_header("Content-Disposition", content_disposition(file->filename));
                 res.set_content(file->bytes, file->content_type);
               });
             });

    if (!http.set_mount_point("/", settings.www_dir.string()))
      throw std::runtime_error("the page's folder does not exist: " + settings.www_dir.string());
  }
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  use_one_allocator_arena();
  impl_->install_routes();
  impl_->start_sweeper();
  impl_->start_keeper();
}

Server::~Server() {
  stop();
  impl_->stop_sweeper();
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->sessions_mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& [id, s] : sessions) s->close();
}

bool Server::bind() {
  if (impl_->settings.port == 0) {
    impl_->port = impl_->http.bind_to_any_port(impl_->settings.host);
    return impl_->port > 0;
  }
  if (!impl_->http.bind_to_port(impl_->settings.host, impl_->settings.port)) return false;
  impl_->port = impl_->settings.port;
  return true;
}

void Server::run() { impl_->http.listen_after_bind(); }

void Server::stop() {
  if (impl_->http.is_running()) impl_->http.stop();
  // Closing a session cancels its running work and ends its event streams,
  // so the connection threads finish.
  std::lock_guard lock(impl_->sessions_mu);
  for (auto& [id, s] : impl_->sessions) s->close();
}

std::size_t Server::session_count() const {
  std::lock_guard lock(impl_->sessions_mu);
  return impl_->sessions.size();
}

int Server::port() const { return impl_->port; }

std::optional<Server::ProjectStatus> Server::project_status(const std::string& sid) const {
  auto s = impl_->find(sid);
  if (!s) return std::nullopt;
  const Session::ProjectStatus st = s->project_status();
  return ProjectStatus{st.name, st.dirty, st.path};
}

std::string Server::save_project(const std::string& sid, const std::filesystem::path& path) {
  auto s = impl_->find(sid);
  if (!s) return "This page's session has ended.";
  try {
    s->save_project(path);
    return {};
  } catch (const std::exception& e) {
    const std::string message = std::string("The project was not saved: ") + e.what();
    s->report_error(message);
    return message;
  }
}

std::string Server::open_project(const std::string& sid, const std::filesystem::path& path) {
  auto s = impl_->find(sid);
  if (!s) return "This page's session has ended.";
  try {
    s->open_project(path);
    return {};
  } catch (const std::exception& e) {
    const std::string message = std::string("The project was not opened: ") + e.what();
    s->report_error(message);
    return message;
  }
}

std::vector<std::string> Server::unsaved_sessions() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->sessions_mu);
  for (const auto& [id, s] : impl_->sessions)
    if (s->project_status().dirty) out.push_back(id);
  return out;
}

void Server::keep_unsaved() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->sessions_mu);
    for (const auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  for (auto& s : all) s->write_recovery();
}

void Server::discard_unsaved() {
  std::lock_guard lock(impl_->sessions_mu);
  for (const auto& [id, s] : impl_->sessions) s->drop_recovery();
}

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

}  // namespace tessaron::app
