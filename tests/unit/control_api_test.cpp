// The local control service over real HTTP: routing, method refusal, the page
// files, the status endpoints and the caller check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "app.h"
#include "engine_probe.h"
#include "fake_platform.h"
#include "files.h"
#include "test_support.h"
#include "text.h"

namespace {

// Sends real requests to a server running controlRouter and compares the status, headers and exact
// body that come back. Engine state, rights and the peer's user are set through process-wide
// fakes, not through the server, so a test changes them first and then asks, and SetUp puts them
// back to a known start. Paths under /local need a key, which localRequest supplies and plain
// httpRequest does not. The later tests build servers of their own, for the peer check, for
// throwing handlers and for malformed bytes, and one opens the real listener to see which port it
// gets.
struct ControlApi : ::testing::Test {
  TempDir dir;
  // Built before SetUp runs, so no request may be sent until the fakes are set. Being declared
  // after dir, it is destroyed first and the folder outlives it.
  LocalServer server{controlRouter};

  void SetUp() override {
    fake::setConfigDir(dir.path);
    fake::setElevated(false);
    fake::setPeerSameUser(true);
    EngineProbe::setState(testEngine(), LinkState::Disconnected);
    EngineProbe::recordCore(testEngine(), std::nullopt);
    EngineProbe::setMode(testEngine(), "proxy");
  }
  void TearDown() override { EngineProbe::setState(testEngine(), LinkState::Disconnected); }
  HttpResult get(const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return localRequest(server.port, method, path, "", headers);
  }
};

// Failures come back as text, not as an assertion, so the caller's comparison fails and shows the
// reason. The output buffer is fixed at 1 MiB: a page file that inflates to more would also end as
// "(not gzip)".
std::string gunzip(const std::string& gz) {
  std::string out(1 << 20, '\0');
  z_stream z{};
  // MAX_WBITS is 15, and adding 16 makes zlib take a gzip wrapper only. A bare deflate or zlib
  // stream therefore fails in inflate, as it should for a reply labelled gzip.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "(no zlib)";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // All input and the whole output buffer are given at once, so a single call must reach
  // Z_STREAM_END. A truncated stream gives another code.
  int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "(not gzip)";
}

// Takes the first script from the built-in file table, so the tests hold no file name of their
// own. Returns an empty string if the table has none.
std::string scriptPath() {
  for (const auto& f : uiFiles()) {
    if (f.path.ends_with(".js")) return std::string(f.path);
  }
  return {};
}

}  // namespace

TEST_F(ControlApi, HealthAndStatusAnswerEveryMethodAlike) {
  // "brew" is no HTTP method at all; it shows that these two paths do not look at the method.
  for (const char* method : {"GET", "POST", "DELETE", "brew"}) {
    HttpResult health = get(method, "/local/health");
    EXPECT_EQ(health.status, 200) << method;
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    // The whole text is compared, so key order and the closing newline count. Health differs from
    // status only by the "ok" key.
    EXPECT_EQ(health.body,
              "{\"admin\":false,\"connected\":false,\"mode\":\"proxy\",\"ok\":true}\n");
    HttpResult status = get(method, "/local/status");
    EXPECT_EQ(status.body, "{\"admin\":false,\"connected\":false,\"mode\":\"proxy\"}\n");
  }
}

// One server answers throughout while the state changes beneath it, so a value remembered from
// startup or from an earlier request would fail here.
TEST_F(ControlApi, HealthReadsStateAndElevationAfresh) {
  EngineProbe::setMode(testEngine(), "full");
  EngineProbe::setState(testEngine(), LinkState::Connected);
  fake::setElevated(true);
  EXPECT_EQ(get("GET", "/local/health").body,
            "{\"admin\":true,\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  // Only the rights change now; the connection and the mode must still read as set above.
  fake::setElevated(false);
  EXPECT_EQ(get("GET", "/local/status").body,
            "{\"admin\":false,\"connected\":true,\"mode\":\"full\"}\n");
}

// "connected" stays true while the client heals a connection, and only then.
TEST_F(ControlApi, StateNamesEveryStageAndHealthFollowsIt) {
  struct Case {
    LinkState state;
    std::string name;
    bool connected;
  } cases[] = {
      {LinkState::Disconnected, "disconnected", false},
      {LinkState::Connecting, "connecting", false},
      {LinkState::Connected, "connected", true},
      {LinkState::Reconnecting, "reconnecting", true},
      {LinkState::Disconnecting, "disconnecting", false},
  };
  for (const auto& c : cases) {
    EngineProbe::setState(testEngine(), c.state);
    HttpResult state = get("GET", "/local/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
    std::string connected = c.connected ? "true" : "false";
    // "tun" is present only in the two stages that count as connected. Connecting gives
    // {"reason":"","state":"connecting","tries":0}, while Connected ends with
    // "tries":0,"tun":false.
    EXPECT_EQ(state.body, "{\"reason\":\"\",\"state\":\"" + c.name + "\",\"tries\":0" +
                              (c.connected ? ",\"tun\":false" : "") + "}\n");
    EXPECT_EQ(get("GET", "/local/health").body,
              "{\"admin\":false,\"connected\":" + connected + ",\"mode\":\"proxy\",\"ok\":true}\n");
  }
  // The reason holds a line break and Cyrillic text: the break must leave as the JSON escape \n,
  // and the letters as plain UTF-8.
  EngineProbe::setReconnecting(testEngine(), "ядро завершилось: сигнал 9 (SIGKILL)\nlast line", 2);
  EXPECT_EQ(get("GET", "/local/state").body,
            "{\"reason\":\"ядро завершилось: сигнал 9 (SIGKILL)\\nlast line\",\"state\":"
            "\"reconnecting\",\"tries\":2,\"tun\":false}\n");
  // Unlike health and status, this path does look at the method.
  EXPECT_EQ(get("POST", "/local/state").status, 405);
}

TEST_F(ControlApi, RefusedMethodsGetThePlainTextAnswer) {
  // Method names are case-sensitive in HTTP, so the lower-case "post" and "put" are refused like
  // any unknown word.
  const std::pair<const char*, const char*> cases[] = {
      {"PUT", "/local/mode"},     {"DELETE", "/local/mode"},   {"GET", "/local/connect"},
      {"post", "/local/connect"}, {"PATCH", "/local/session"}, {"GET", "/local/elevate"},
      {"PURGE", "/local/mode"},   {"put", "/local/session"},
  };
  for (const auto& [method, path] : cases) {
    HttpResult r = get(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.body, "method\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ControlApi, PageFilesAndNotFound) {
  HttpResult index = get("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  // The page refers to its assets by relative paths.
  EXPECT_NE(index.body.find("./assets/"), std::string::npos);

  std::string script = scriptPath();
  ASSERT_FALSE(script.empty());
  HttpResult js = get("GET", script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");

  // HEAD must announce the length of the body that GET sends, yet carry none.
  HttpResult head = get("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(index.body.size()));

  // Near misses: a known route with a slash added, the bare prefix and a folder. None may
  // redirect, list or fall back to the index page.
  for (const char* path : {"/nope.js", "/local/other", "/local/mode/", "/local/", "/assets/"}) {
    HttpResult r = get("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Each file arrives as it was built: compressed to a client that takes gzip,
// inflated to any other, whatever form the executable keeps it in.
TEST_F(ControlApi, EveryPageFileIsSentWhole) {
  // With an empty table the loops below would pass without checking a file.
  ASSERT_FALSE(uiFiles().empty());
  // The second field says whether such a client takes gzip. Coding names ignore case, "x-gzip" is
  // an alias, and an explicit q=0 wins over "*", so "*, gzip; q=0.000" gets plain bytes.
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  } cases[] = {
      {"", false}, {"gzip, deflate", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"x-gzip", true},
      {"*", true}, {"gzip;q=0", false},     {"*, gzip; q=0.000", false},    {"identity", false},
  };
  bool someKeptCompressed = false;
  for (const auto& f : uiFiles()) {
    std::string path(f.path);
    std::string built;
    ASSERT_TRUE(readFile(KORVO_UI_DIST + path, built)) << path;
    someKeptCompressed = someKeptCompressed || f.gzip;
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " with Accept-Encoding: " + c.acceptEncoding);
      std::vector<std::pair<std::string, std::string>> headers;
      // An empty entry means that the header is left out, not sent without a value.
      if (!c.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
      HttpResult r = get("GET", path, headers);
      EXPECT_EQ(r.status, 200);
      // Both sides must agree: a file kept uncompressed goes out plain even to a client that takes
      // gzip.
      bool compressed = c.gzip && f.gzip;
      EXPECT_EQ(r.header("Content-Encoding"), compressed ? "gzip" : "");
      EXPECT_EQ(compressed ? gunzip(r.body) : r.body, built);
      // The length counts the bytes sent, so for a compressed reply it is the compressed size, and
      // HEAD with the same headers must name the same one.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(get("HEAD", path, headers).header("Content-Length"), std::to_string(r.body.size()));
    }
  }
  // If no file were kept compressed, the gzip branch above would never have been tried.
  EXPECT_TRUE(someKeptCompressed);
}

TEST_F(ControlApi, CallerCheckRefusesForeignHostsOriginsAndSites) {
  std::string port = std::to_string(server.port);
  std::string ip = "127.0.0.1:" + port;
  std::string name = "localhost:" + port;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Host", name}}, 200},
      {{{"Origin", "http://" + ip}}, 200},
      {{{"Host", name}, {"Origin", "http://" + name}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + name}}, 403},
      {{{"Host", name}, {"Origin", "http://" + ip}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, 403},
      {{{"Host", ip}, {"Host", "evil.example"}}, 400},
      {{{"Host", ip}, {"Host", ip}}, 400},
      {{{"Origin", "http://" + ip}, {"Origin", "http://" + ip}}, 400},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second;
    // The page is asked for too, since the check covers it as well as the local paths.
    for (const char* path : {"/local/health", "/local/mode", "/"}) {
      HttpResult r = get("GET", path, c.headers);
      EXPECT_EQ(r.status, c.status) << path << " " << label;
      if (c.status == 403) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
      }
    }
  }
}

TEST_F(ControlApi, EveryLocalPathWantsTheKeyThePageDoesNot) {
  // No key, an empty one, one cut short, one a character too long, and the right key sent twice: a
  // repeated header is refused even if both values match.
  const std::vector<std::vector<std::pair<std::string, std::string>>> wrongKeys = {
      {},
      {{"X-Korvo-Key", ""}},
      {{"X-Korvo-Key", std::string(64, '0')}},
      {{"X-Korvo-Key", testLocalKey().substr(0, 63)}},
      {{"X-Korvo-Key", testLocalKey() + "0"}},
      {{"X-Korvo-Key", testLocalKey()}, {"X-Korvo-Key", testLocalKey()}},
  };
  // PUT on /local/mode is answered 405 when the key is right; a 403 here shows that the key is
  // checked before the method.
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/local/health"},   {"GET", "/local/status"},     {"POST", "/local/mode"},
      {"POST", "/local/elevate"}, {"POST", "/local/connect"},   {"GET", "/local/disconnect"},
      {"GET", "/local/session"},  {"DELETE", "/local/session"}, {"PUT", "/local/mode"},
      {"GET", "/local/state"},
  };
  for (const auto& headers : wrongKeys) {
    for (const auto& [method, path] : calls) {
      // httpRequest is used because localRequest would supply the key.
      HttpResult r = httpRequest(server.port, method, path, "", headers);
      EXPECT_EQ(r.status, 403) << method << " " << path;
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
    }
  }
  // Nothing ran: the disconnect above found nothing to do, and no file was made.
  EXPECT_FALSE(fileExists(dir.path + "/Korvo/session.bin"));
  EXPECT_EQ(httpRequest(server.port, "GET", "/").status, 200);
  EXPECT_EQ(httpRequest(server.port, "GET", scriptPath()).status, 200);
  // A path with no route is a plain 404 even without a key.
  EXPECT_EQ(httpRequest(server.port, "GET", "/local/other").status, 404);
}

TEST(ControlListener, ConnectionsOfOtherUsersAreRefused) {
  fake::setPeerSameUser(false);
  LocalServer server(controlRouter, ServeOptions{platform::peerIsSameUser});
  // Status 0 stands for no HTTP answer: the connection is dropped before any reply.
  EXPECT_EQ(localRequest(server.port, "GET", "/local/health").status, 0);
  // The server stays the same, so the peer must be checked for each connection and not once at
  // startup.
  fake::setPeerSameUser(true);
  EXPECT_EQ(localRequest(server.port, "GET", "/local/health").status, 200);
}

// Wherever a handler runs (workers, the I/O thread, its deferred rest), and
// for a reply that cannot be sent as it is.
TEST(ControlServer, AHandlerThatThrowsGetsAnInternalErrorAndTheServerGoesOn) {
  Router router;
  router.add("/throw", [](const Request&, Reply&) { throw std::runtime_error("boom"); });
  // Throws something that is not a std::exception after part of the body is set; "half" must not
  // reach the client.
  router.add("/bad", [](const Request&, Reply& r) {
    r.body = "half";
    throw 42;
  });
  router.add(
      "/io-throw", [](const Request&, Reply&) { throw std::runtime_error("boom"); },
      RunOn::IoThread);
  // The handler itself returns normally and the throw comes later, from the deferred part.
  router.add(
      "/rest-throw",
      [](const Request&, Reply& r) { r.defer([](Reply&) { throw std::runtime_error("boom"); }); },
      RunOn::IoThread, 1);
  // A body on a status that allows none cannot be written.
  router.add(
      "/unsendable",
      [](const Request&, Reply& r) {
        r.status = 204;
        r.body = "body";
      },
      RunOn::IoThread);
  router.add("/fine", [](const Request&, Reply& r) { r.body = "ok"; });
  LocalServer server{router};
  for (const char* path : {"/throw", "/bad", "/io-throw", "/rest-throw", "/unsendable"}) {
    HttpResult r = httpRequest(server.port, "GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"internal\"}\n");
  }
  // Asked last, of the same server, to show that the five failures left it able to serve.
  EXPECT_EQ(httpRequest(server.port, "GET", "/fine").body, "ok");
}

TEST(ControlListener, FallsBackToAFreePortWhenTheFixedOneIsTaken) {
  std::string err;
  // Takes the fixed port and holds it until the test ends. It is null if another process already
  // has the port.
  auto holder = listenTCP("127.0.0.1", 47821, err);
  auto first = openControlListener();
  ASSERT_TRUE(first);
  // Without the holder this test does not know who has the port or for how long, so either result
  // is accepted.
  if (holder) {
    EXPECT_NE(listenerPort(*first), 47821);
  }
  EXPECT_NE(listenerPort(*first), 0);
  // The fallback must stay on loopback as well.
  EXPECT_EQ(listenerAddress(*first).rfind("127.0.0.1:", 0), 0u);
}

TEST(ControlServer, MalformedRequestsNeverCrashIt) {
  LocalServer server{controlRouter};
  const char* junk[] = {"\r\n\r\n",
                        "GET\r\n\r\n",
                        "GET / HTTP/9.9\r\n\r\n",
                        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                        "POST /local/mode HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                        "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                        "\x01\x02\xff garbage"};
  for (const char* raw : junk) {
    std::string answer = rawRequest(server.port, raw);
    // Closing without a reply is accepted; a reply, if there is one, must begin with a 4xx status
    // line.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer;
    }
  }
  // A good request afterwards shows that the server survived all of the junk.
  EXPECT_EQ(localRequest(server.port, "GET", "/local/health").status, 200);
}
