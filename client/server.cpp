#include "server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string httpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Request toRequest(const http::request<http::string_body>& in, const tcp::socket& socket) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& field : in) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = in.body();
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) {
    req.peerAddress = remote.address().to_string();
    req.peerPort = remote.port();
  }
  auto local = socket.local_endpoint(ec);
  if (!ec) req.localPort = local.port();
  return req;
}

// Writes a reply; a HEAD request gets the headers (with the body's length) only.
void writeReply(tcp::socket& socket, Reply& reply, unsigned version, bool keepAlive, bool head,
                beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::date, httpDate());
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  if (head) {
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, sr, ec);
  }
}

void plainError(tcp::socket& socket, int status, const std::string& text) {
  Reply reply;
  reply.status = status;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("Connection", "close");
  reply.body = text;
  beast::error_code ec;
  writeReply(socket, reply, 11, false, false, ec);
}

// The listener is held so that the io_context the socket lives on outlasts it.
void serveConnection(std::shared_ptr<Listener>, tcp::socket socket,
                     std::shared_ptr<const Router> router,
                     std::shared_ptr<const ServeOptions> options) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options->bodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      break;
    }
    if (ec == http::error::body_limit) {
      plainError(socket, 413, "413 request body too large\n");
      break;
    }
    if (ec) {
      plainError(socket, 400, "400 Bad Request");
      break;
    }
    auto& in = parser.get();
    Request req = toRequest(in, socket);
    Reply reply;
    router->dispatch(req, reply);
    bool keepAlive = in.keep_alive();
    writeReply(socket, reply, in.version(), keepAlive, req.method == "HEAD", ec);
    if (ec || !keepAlive) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

void Reply::setHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (sameName(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Router::add(const std::string& pattern, Handler handler) {
  routes.emplace_back(pattern, std::move(handler));
}

void Router::dispatch(const Request& req, Reply& reply) const {
  const Handler* fallback = nullptr;
  for (const auto& [pattern, handler] : routes) {
    if (pattern == "/") {
      if (!fallback) fallback = &handler;
    } else if (pattern == req.path) {
      handler(req, reply);
      return;
    }
  }
  if (fallback) {
    (*fallback)(req, reply);
    return;
  }
  reply.status = 404;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = "404 page not found\n";
}

std::shared_ptr<Listener> listenTCP(const std::string& host, uint16_t port, std::string& err) {
  auto l = std::make_shared<Listener>();
  beast::error_code ec;
  tcp::endpoint endpoint{asio::ip::make_address(host, ec), port};
  if (!ec) l->acceptor.open(endpoint.protocol(), ec);
  // Child programs (the web view's helpers, the core) must not inherit the
  // listener, or they keep the port taken after the client has ended.
  if (!ec) ::fcntl(l->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(endpoint, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = ec.message();
    return nullptr;
  }
  return l;
}

uint16_t listenerPort(const Listener& l) {
  beast::error_code ec;
  return l.acceptor.local_endpoint(ec).port();
}

std::string listenerAddress(const Listener& l) {
  beast::error_code ec;
  auto ep = l.acceptor.local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void closeListener(Listener& l) {
  // shutdown() wakes a thread blocked in accept(); close() alone may not.
  ::shutdown(l.acceptor.native_handle(), SHUT_RDWR);
}

void serve(std::shared_ptr<Listener> listener, Router router, ServeOptions options) {
  auto shared = std::make_shared<const Router>(std::move(router));
  auto opts = std::make_shared<const ServeOptions>(std::move(options));
  uint16_t localPort = listenerPort(*listener);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket{listener->ioc};
    listener->acceptor.accept(socket, ec);
    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors) continue;
    if (ec) return;
    if (opts->acceptPeer) {
      auto peer = socket.remote_endpoint(ec);
      if (ec || !opts->acceptPeer(localPort, peer.port())) {
        socket.close(ec);
        continue;
      }
    }
    // Captures die in reverse order, so the socket goes before the last
    // reference to the listener whose io_context it lives on.
    std::thread([listener, s = std::move(socket), shared, opts]() mutable {
      serveConnection(listener, std::move(s), shared, opts);
    }).detach();
  }
}
