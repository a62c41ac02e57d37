#include "app/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <stdexcept>

namespace tessaron::app {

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

struct Server::Impl {
  ServerSettings settings;
  httplib::Server http;
  int port = 0;

  explicit Impl(ServerSettings s) : settings(std::move(s)) {}

  [[nodiscard]] bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  void install_routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_allowed(req)) {
        res.status = 403;
        res.set_content("Forbidden host", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The bundled httplib compresses with Brotli at its highest level on
      // the fly, which makes large scripts take seconds; everything here is
      // local, so responses go out uncompressed.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_mount_point("/", settings.www_dir.string());
  }
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->install_routes();
}

Server::~Server() = default;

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

void Server::stop() { impl_->http.stop(); }

int Server::port() const { return impl_->port; }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

}  // namespace tessaron::app
