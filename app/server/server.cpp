#include "app/server/server.hpp"

// Eigen (through the session) before httplib: glibc's resolver header,
// which httplib pulls in, defines a macro `_res` that breaks Eigen.
#include "app/server/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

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

}  // namespace

std::string keep_alive_message(std::uint64_t next_seq) {
  return ": keep-alive\n\nevent: sync\ndata: {\"seq\": " + std::to_string(next_seq) + "}\n\n";
}

struct Server::Impl {
  ServerSettings settings;
  httplib::Server http;
  int port = 0;
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  explicit Impl(ServerSettings s) : settings(std::move(s)) {}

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
    auto session = std::make_shared<Session>(new_session_id(), settings.upload_limit_bytes);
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
      sessions[session->id()] = session;
    }
    for (auto& s : dropped) s->close();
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
    // Every open event stream holds a worker of the pool.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.set_payload_max_length(settings.upload_limit_bytes + (1u << 20));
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
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
          return send_error(res, 400, "expected {\"id\": ..., \"value\": ...}");
        send_json(res, s.on_input(body["id"].get<std::string>(), body.value("value", json(nullptr))));
      });
    });
    http.Post(sid + "/click", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
          return send_error(res, 400, "expected {\"id\": ...}");
        send_json(res, s.on_click(body["id"].get<std::string>()));
      });
    });
    http.Post(sid + "/upload", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        if (!req.has_file("file")) return send_error(res, 400, "expected a file field named 'file'");
        const auto file = req.get_file_value("file");
        send_json(res, s.on_upload(file.filename, file.content));
      });
    });
    http.Post(sid + "/close", [this](const httplib::Request& req, httplib::Response& res) {
      drop(req.matches[1]);
      send_json(res, json::object());
    });
    // A page that misses an update (a dropped event) asks for every update
    // from the one it lacks; the session replays them, or re-renders the
    // page's whole state when they are no longer kept.
    http.Post(sid + "/resync", [this](const httplib::Request& req, httplib::Response& res) {
      with_session(req, res, [&](Session& s) {
        json body = json::parse(req.body, nullptr, false);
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

    http.Get(R"(/session/([0-9a-f]{32})/plot/([a-z_0-9]+)/([0-9]+)\.png)",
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
                 res.set_header("Content-Disposition", "attachment; filename=\"" + file->filename + "\"");
                 res.set_content(file->bytes, file->content_type);
               });
             });

    if (!http.set_mount_point("/", settings.www_dir.string()))
      throw std::runtime_error("the page's folder does not exist: " + settings.www_dir.string());
  }
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->install_routes();
}

Server::~Server() {
  stop();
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
  std::lock_guard lock(impl_->sessions_mu);
  for (auto& [id, s] : impl_->sessions) s->close();
}

int Server::port() const { return impl_->port; }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

}  // namespace tessaron::app
