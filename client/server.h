// A small HTTP/1.1 server for loopback use: one thread reads and writes every
// connection, handlers run on a bounded set of worker threads and fill a whole
// reply, every method string is passed through untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Request {
  std::string method;  // exactly as sent: "post" is not "POST"
  std::string target;  // the request target as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peerAddress;
  uint16_t peerPort = 0;
  uint16_t localPort = 0;

  // The first value of a header, names compared without regard to case.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // How many times a header was sent.
  size_t headerCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes that live as long as the program (the embedded page), sent without
  // a copy when body is empty.
  std::string_view fixedBody;
  // The rest of the handler's work, left to workers (see defer).
  std::function<void(Reply&)> rest;

  // What is sent as the body.
  std::string_view content() const { return body.empty() ? fixedBody : body; }
  // Sets a header, replacing any value set before.
  void setHeader(const std::string& name, const std::string& value);
  // A handler that must not block where it runs (the I/O thread) leaves the
  // rest of its work to its route's workers; the reply is written once the
  // rest has run.
  void defer(std::function<void(Reply&)> work);
};

using Handler = std::function<void(const Request&, Reply&)>;

// Where a route's handler runs: on workers, or at once on the I/O thread, for
// handlers that only read and answer (or defer their slow part).
enum class RunOn { Workers, IoThread };

struct Route {
  std::string pattern;
  Handler handler;
  RunOn runOn = RunOn::Workers;
  // Workers of the route's own, so that its handlers never wait behind
  // others'; 0: the server's shared workers. Further requests queue for them.
  size_t ownWorkers = 0;
};

// Patterns are exact paths, except "/", which takes every path that no other
// pattern names.
struct Router {
  std::vector<Route> routes;

  void add(const std::string& pattern, Handler handler, RunOn runOn = RunOn::Workers,
           size_t ownWorkers = 0);
  // The route for path; nullptr when none takes it.
  const Route* find(std::string_view path) const;
};

struct Listener;

// Opens a TCP listener on host:port (port 0: the system picks a free one).
// Returns nullptr and sets err when the address cannot be had.
std::shared_ptr<Listener> listenTCP(const std::string& host, uint16_t port, std::string& err);
uint16_t listenerPort(const Listener& l);
// "host:port" of the listener's actual local address.
std::string listenerAddress(const Listener& l);
// Stops accepting; serve() returns once the open connections have ended.
void closeListener(Listener& l);

struct ServeOptions {
  // Asked once per accepted connection with both of its ends; a connection it
  // refuses is closed before anything is read.
  std::function<bool(const std::string& localAddress, uint16_t localPort,
                     const std::string& peerAddress, uint16_t peerPort)>
      acceptPeer;
  // Request bodies above this many bytes are answered 413 and the connection closed.
  size_t bodyLimit = 16 * 1024 * 1024;
  // A request's head must arrive within headTime of its first byte (of the
  // connection, for the first request); a kept-alive connection may wait
  // idleTime for its next request. Either limit passed closes the connection.
  std::chrono::milliseconds headTime{10'000};
  std::chrono::milliseconds idleTime{60'000};
  // Handlers running at once on the shared workers; further requests wait for
  // a free one.
  size_t workers = 32;
};

// Serves the listener with the router until the listener is closed or fails.
void serve(std::shared_ptr<Listener> listener, Router router, ServeOptions options = {});
