// Helpers shared by the test suites: temporary folders, an in-process server
// on a free loopback port, and a raw HTTP client that sends any method.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "engine.h"
#include "server.h"

// How many times slower than a plain build this one runs: a sanitizer's
// instrumentation stretches every wait a test allows for an answer.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 2;
#else
constexpr int kSlowdown = 1;
#endif

// Asks done() every 20 ms until it holds or limit has passed; its last answer.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The whole file, or "" when it cannot be read.
std::string fileText(const std::string& path);

// The permission bits of path, a link not followed; 0 when nothing is there.
// POSIX systems only.
unsigned modeOf(const std::string& path);

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Serves a router on 127.0.0.1 and a system-chosen port until destroyed.
struct LocalServer {
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
  explicit LocalServer(Router router, ServeOptions options = {});
  // For routers that must know their own port (the control service's caller check).
  explicit LocalServer(const std::function<Router(uint16_t port)>& makeRouter,
                       ServeOptions options = {});
  ~LocalServer();
  std::string url(const std::string& path) const;
};

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;  // stored with Unix symbolic-link attributes
};

// Builds a zip archive in memory, entries in the order given.
std::string makeZip(const std::vector<ZipEntry>& entries);

struct HttpResult {
  int status = 0;  // 0 when no reply arrived
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;
};

// Sends raw bytes over a fresh connection and returns whatever comes back
// until the server closes it (or a second passes).
std::string rawRequest(uint16_t port, const std::string& bytes);

// One request over a fresh connection. Host defaults to 127.0.0.1:port;
// pass a "Host" header to send another.
HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// The local API key of the control routers that tests start in-process.
const std::string& testLocalKey();
// The engine of the control routers that tests start in-process: one per
// test program, as in the client, kept until the program ends.
inline Engine& testEngine() {
  static Engine* engine = new Engine;
  return *engine;
}
// The client's control router on port, wanting testLocalKey(). Inline, so
// that only suites that start the control service link the whole client.
inline Router controlRouter(uint16_t port) {
  return buildRouter(port, testLocalKey(), testEngine());
}
// httpRequest with the local API key added.
HttpResult localRequest(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {});
