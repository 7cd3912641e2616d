/*
 * Runs httpGet and httpGetOnce against servers started inside each test and checks what reaches
 * the server and what comes back. Both calls return an error string, empty on success, and fill an
 * HttpResponse. Routed servers cover ordinary requests, while raw socket handlers script exact
 * bytes for odd status lines, proxies, cut-off bodies and stalls. Each test first clears the proxy
 * variables through an EnvGuard, so the machine's own settings can't redirect a request. Values
 * that handlers record for the test body are guarded by a mutex.
 */
#include "http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "raw_server.h"
#include "test_support.h"

namespace {

// Binding with port 0 lets the kernel pick a free port, and getsockname reads back which one. The
// socket never listens and is closed at once, so a connection to the returned URL has nobody to
// accept it.
std::string closedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is in network byte order: without ntohs, 8080 (0x1F90) would print as 36895 (0x901F)
  // on a little-endian machine.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

// Sets environment variables for one test and puts the old values back.
struct EnvGuard {
  // One entry per set call, in call order, so a name may appear twice. An empty optional means the
  // variable did not exist, which differs from existing with an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

// Covers both spellings, since programs differ in which case they read. The guard must outlive the
// requests, as its destructor brings the old values back.
void clearProxyEnvironment(EnvGuard& env) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.set(name, nullptr);
  }
}

// How many different client ports reached a server over `calls` requests made
// by `get` (one connection per port).
template <typename Get>
size_t connectionsUsed(int calls, Get get) {
  // The handler refers to these two from the server's side, so they are declared before the server
  // and outlive it.
  std::mutex mu;
  std::set<uint16_t> peers;
  Router router;
  router.add("/", [&](const Request& req, Reply& reply) {
    std::lock_guard lock(mu);
    // A set collapses repeats: five requests over one connection insert the same port five times
    // and count as 1.
    peers.insert(req.peerPort);
    reply.body = "ok";
  });
  LocalServer server(router);
  for (int i = 0; i < calls; i++) {
    HttpResponse res;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function returning size_t.
    EXPECT_EQ(get(server.url("/"), res), "");
  }
  std::lock_guard lock(mu);
  return peers.size();
}

// A header given with an empty value must still be sent, so presence is checked apart from the
// value. The client must also add no Accept header of its own.
TEST(HttpGet, SendsGivenHeadersEmptyValuesIncluded) {
  EnvGuard env;
  clearProxyEnvironment(env);
  std::mutex mu;
  Request seen;
  Router router;
  router.add("/config", [&](const Request& req, Reply& reply) {
    std::lock_guard lock(mu);
    seen = req;
    reply.body = "{\"xray\":{}}";
  });
  LocalServer server(router);

  HttpResponse res;
  std::string err = httpGet(server.url("/config"),
                            {.headers = {{"Authorization", ""}, {"X-Client", "korvo"}}}, res);

  ASSERT_EQ(err, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.statusText, "200 OK");
  EXPECT_EQ(res.body, "{\"xray\":{}}");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_TRUE(seen.hasHeader("Authorization"));
  EXPECT_EQ(seen.header("Authorization"), "");
  EXPECT_EQ(seen.header("X-Client"), "korvo");
  EXPECT_FALSE(seen.hasHeader("Accept"));
}

// The reason phrase is passed on word for word, even an unusual one. Only when the server gives
// none is the standard phrase for the code filled in.
TEST(HttpGet, StatusTextIsTheServersOwnStatusLine) {
  EnvGuard env;
  clearProxyEnvironment(env);
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 404 Nothing To See", 404, "404 Nothing To See"},
      {"HTTP/1.0 503 Service Unavailable", 503, "503 Service Unavailable"},
      {"HTTP/1.1 200 Fine, Thanks", 200, "200 Fine, Thanks"},
      {"HTTP/1.1 404", 404, "404 Not Found"},  // no phrase given, as in HTTP/2
  };
  for (const auto& c : cases) {
    RawServer server([&](int fd) {
      readHead(fd);
      sendAll(fd, c.statusLine + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    });
    HttpResponse res;
    ASSERT_EQ(httpGet(server.url("/"), {}, res), "") << c.statusLine;
    EXPECT_EQ(res.status, c.status) << c.statusLine;
    EXPECT_EQ(res.statusText, c.text) << c.statusLine;
    EXPECT_EQ(res.body, "body") << c.statusLine;
  }
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
Router hopRouter() {
  Router router;
  router.add("/", [](const Request& req, Reply& reply) {
    // The number follows the five characters of "/hop/": "/hop/10" gives 10, whose reply points to
    // "/hop/9".
    int n = std::stoi(req.path.substr(std::string("/hop/").size()));
    if (n == 0) {
      reply.body = "arrived";
      return;
    }
    reply.status = 302;
    // The location has no scheme or host, so the client has to resolve it against the URL it just
    // requested.
    reply.setHeader("Location", "/hop/" + std::to_string(n - 1));
    reply.body = "moving on";
  });
  return router;
}

TEST(HttpGet, FollowsAtMostTenRedirects) {
  EnvGuard env;
  clearProxyEnvironment(env);
  LocalServer server(hopRouter());
  // Both ends of the allowed range: "/hop/10" takes ten redirects, so eleven requests, and still
  // arrives.
  for (int hops : {1, 10}) {
    HttpResponse res;
    ASSERT_EQ(httpGet(server.url("/hop/" + std::to_string(hops)), {}, res), "") << hops;
    EXPECT_EQ(res.statusText, "200 OK");
    EXPECT_EQ(res.body, "arrived");
  }
  HttpResponse res;
  // One redirect past the limit has to be an error, not a 302 handed back as a success.
  EXPECT_NE(httpGet(server.url("/hop/11"), {}, res), "");
}

TEST(HttpGet, ReusesItsConnectionBetweenCalls) {
  EnvGuard env;
  clearProxyEnvironment(env);
  EXPECT_EQ(connectionsUsed(
                5, [](const std::string& url, HttpResponse& res) { return httpGet(url, {}, res); }),
            1u);
}

TEST(HttpGet, ServesManyThreadsAtOnce) {
  EnvGuard env;
  clearProxyEnvironment(env);
  Router router;
  // Echoing the path gives each request its own expected body, so a response delivered to the
  // wrong thread shows up as a mismatch.
  router.add("/", [](const Request& req, Reply& reply) { reply.body = req.path; });
  LocalServer server(router);
  const int threads = 8, calls = 25;
  // Each thread writes only its own slot and the slots are read after the joins, so no mutex is
  // needed.
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; i++) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        HttpResponse res;
        if (!httpGet(server.url(path), {}, res).empty() || res.body != path) failures[t]++;
      }
    });
  }
  for (auto& t : pool) t.join();
  for (int t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(HttpGet, TransportFailuresAreErrors) {
  EnvGuard env;
  clearProxyEnvironment(env);
  // Promises 1000 bytes and sends 13. The 200 status has already arrived by then, yet the call
  // must still report an error.
  RawServer truncated([](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little");
  });
  for (const std::string& url : {truncated.url("/"), closedPortURL()}) {
    HttpResponse res;
    EXPECT_NE(httpGet(url, {}, res), "") << url;
  }
}

// An HTTP proxy as a LocalServer: it answers absolute-form targets itself.
Router forwardProxyRouter() {
  Router router;
  router.add("/", [](const Request& req, Reply& reply) {
    reply.body =
        req.target.starts_with("http://") ? "proxied " + req.target : "not a proxy request";
  });
  return router;
}

TEST(HttpProxyEnvironment, SharedClientHonoursItOneCallClientIgnoresIt) {
  Router origin;
  origin.add("/", [](const Request&, Reply& reply) { reply.body = "direct"; });
  LocalServer server(origin);
  LocalServer proxy(forwardProxyRouter());
  EnvGuard env;
  clearProxyEnvironment(env);
  // Both spellings name the proxy, so the result doesn't hinge on which one the client reads.
  env.set("http_proxy", proxy.url("").c_str());
  env.set("HTTP_PROXY", proxy.url("").c_str());

  HttpResponse shared;
  ASSERT_EQ(httpGet(server.url("/ip"), {}, shared), "");
  EXPECT_EQ(shared.body, "proxied " + server.url("/ip"));

  HttpResponse once;
  // An empty proxy option means a direct connection, even while the environment names a proxy.
  ASSERT_EQ(httpGetOnce(server.url("/ip"), {.proxy = ""}, once), "");
  EXPECT_EQ(once.body, "direct");

  // Changed after the shared client has already used the proxy, so this passes only if the
  // environment is consulted again for later calls.
  env.set("NO_PROXY", "127.0.0.1");
  HttpResponse bypassed;
  ASSERT_EQ(httpGet(server.url("/ip"), {}, bypassed), "");
  EXPECT_EQ(bypassed.body, "direct");
}

// Even for a plain http target the given proxy must receive CONNECT, not an absolute-form GET. The
// host sits under the reserved .invalid domain, so it can't be resolved locally and the name has
// to travel to the proxy.
TEST(HttpGetOnce, HttpProxyIsAskedForATunnelToTheTarget) {
  std::mutex mu;
  std::string connectHead;
  RawServer proxy([&](int fd) {
    std::string head = readHead(fd);
    {
      // The lock covers just the copy, so it isn't held during the blocking reads and writes that
      // follow.
      std::lock_guard lock(mu);
      connectHead = head;
    }
    sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Inside the tunnel the proxy plays the target too.
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n203.0.113");
  });
  EnvGuard env;
  clearProxyEnvironment(env);
  env.set("NO_PROXY", "*");  // a proxy given for the call is used whatever the environment says

  HttpResponse res;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port);
  ASSERT_EQ(httpGetOnce("http://echo.invalid:8080/ip", {.proxy = proxyURL}, res), "");
  EXPECT_EQ(res.statusText, "200 OK");
  EXPECT_EQ(res.body, "203.0.113");
  std::lock_guard lock(mu);
  EXPECT_TRUE(connectHead.starts_with("CONNECT echo.invalid:8080 HTTP/1.1\r\n")) << connectHead;
}

TEST(HttpGetOnce, Socks5hProxyResolvesTheName) {
  std::mutex mu;
  std::string askedHost;
  int askedPort = 0;
  RawServer proxy([&](int fd) {
    std::string greeting = readBytes(fd, 2);  // VER NMETHODS, then the methods
    if (greeting.size() != 2 || greeting[0] != 5) return;
    // The second greeting byte says how many method bytes follow; a zero among them offers no
    // authentication.
    if (readBytes(fd, static_cast<unsigned char>(greeting[1])).find('\0') == std::string::npos) {
      return;  // no-authentication not offered
    }
    // The explicit length keeps the zero byte, at which a plain literal would end.
    sendAll(fd, std::string("\x05\x00", 2));
    std::string req = readBytes(fd, 5);  // VER CMD RSV ATYP LEN
    // Address type 3 is a domain name. A client that resolved the name itself would send another
    // type, and the handler would hang up, failing the call.
    if (req.size() != 5 || req[3] != 3) return;
    std::string host = readBytes(fd, static_cast<unsigned char>(req[4]));
    std::string port = readBytes(fd, 2);
    {
      std::lock_guard lock(mu);
      askedHost = host;
      // High byte first: 8080 arrives as 31 and 144, and 31 * 256 + 144 = 8080. The casts stop 144
      // from turning negative where char is signed.
      askedPort = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
    }
    // Success, followed by an all-zero IPv4 address and port: ten bytes in total.
    sendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n127.0.0.2\n");
  });
  EnvGuard env;
  clearProxyEnvironment(env);

  HttpResponse res;
  std::string proxyURL = "socks5h://127.0.0.1:" + std::to_string(proxy.port);
  ASSERT_EQ(httpGetOnce("http://echo.invalid:8080/ip", {.proxy = proxyURL}, res), "");
  EXPECT_EQ(res.body, "127.0.0.2\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(askedHost, "echo.invalid");
  EXPECT_EQ(askedPort, 8080);
}

// Reaching the limit isn't an error: the call succeeds with the first maxBody bytes. The cases sit
// above, at and below the limit, at zero, and at 5 MiB.
TEST(HttpGetOnce, KeepsAtMostMaxBodyBytes) {
  EnvGuard env;
  clearProxyEnvironment(env);
  Router router;
  router.add("/", [](const Request& req, Reply& reply) {
    size_t n = std::stoul(req.path.substr(1));
    reply.body.resize(n);
    // A repeating alphabet makes position visible, so "abc" shows that the start of the body was
    // kept.
    for (size_t i = 0; i < n; i++) reply.body[i] = static_cast<char>('a' + i % 26);
  });
  LocalServer server(router);
  struct Case {
    size_t served, maxBody, kept;
  };
  for (const auto& c : {Case{100, 64, 64}, Case{64, 64, 64}, Case{10, 64, 10}, Case{0, 64, 0},
                        Case{5u << 20, 64, 64}}) {
    HttpResponse res;
    OneCallOptions options;
    options.maxBody = c.maxBody;
    ASSERT_EQ(httpGetOnce(server.url("/" + std::to_string(c.served)), options, res), "")
        << c.served;
    EXPECT_EQ(res.status, 200);
    ASSERT_EQ(res.body.size(), c.kept) << c.served;
    if (c.kept > 0) {
      EXPECT_EQ(res.body.substr(0, 3), "abc");
    }
  }
}

TEST(HttpGetOnce, TimeLimitCoversTheWholeExchange) {
  EnvGuard env;
  clearProxyEnvironment(env);
  // Headers and a first byte arrive at once; the rest of the body never does.
  RawServer stalling([](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n1");
    // Holding the connection open leaves the time limit as what ends the call, rather than a close
    // by the server.
    waitForClose(fd);
  });
  HttpResponse res;
  OneCallOptions options;
  options.timeLimit = std::chrono::milliseconds(300);
  // Well above the ten promised bytes, so the size limit can't end the exchange first.
  options.maxBody = 1000;
  EXPECT_NE(httpGetOnce(stalling.url("/"), options, res), "");
  // The byte that did arrive is not handed over when the call fails.
  EXPECT_EQ(res.body, "");
}

// The counterpart of the httpGet reuse test: three calls must show three client ports.
TEST(HttpGetOnce, NeverReusesAConnection) {
  EnvGuard env;
  clearProxyEnvironment(env);
  EXPECT_EQ(connectionsUsed(3, [](const std::string& url,
                                  HttpResponse& res) { return httpGetOnce(url, {}, res); }),
            3u);
}

}  // namespace
