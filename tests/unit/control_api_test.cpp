// The local control service over real HTTP: routing, method refusal, the page
// files, the status endpoints and the caller check.
#include <gtest/gtest.h>

#include "app.h"
#include "core.h"
#include "fake_platform.h"
#include "files.h"
#include "mode.h"
#include "test_support.h"

namespace {

struct ControlApi : ::testing::Test {
  TempDir dir;
  LocalServer server{buildRouter};

  void SetUp() override {
    fake::setConfigDir(dir.path);
    fake::setElevated(false);
    fake::setPeerSameUser(true);
    std::lock_guard lock(mu);
    running = false;
    routeMode = "proxy";
  }
  HttpResult get(const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequest(server.port, method, path, "", headers);
  }
};

std::string scriptPath() {
  for (const auto& f : uiFiles()) {
    if (f.path.ends_with(".js")) return std::string(f.path);
  }
  return {};
}

}  // namespace

TEST_F(ControlApi, HealthAndStatusAnswerEveryMethodAlike) {
  for (const char* method : {"GET", "POST", "DELETE", "brew"}) {
    HttpResult health = get(method, "/local/health");
    EXPECT_EQ(health.status, 200) << method;
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    EXPECT_EQ(health.body,
              "{\"admin\":false,\"connected\":false,\"mode\":\"proxy\",\"ok\":true}\n");
    HttpResult status = get(method, "/local/status");
    EXPECT_EQ(status.body, "{\"admin\":false,\"connected\":false,\"mode\":\"proxy\"}\n");
  }
}

TEST_F(ControlApi, HealthReadsStateAndElevationAfresh) {
  {
    std::lock_guard lock(mu);
    running = true;
    routeMode = "full";
  }
  fake::setElevated(true);
  EXPECT_EQ(get("GET", "/local/health").body,
            "{\"admin\":true,\"connected\":true,\"mode\":\"full\",\"ok\":true}\n");
  fake::setElevated(false);
  EXPECT_EQ(get("GET", "/local/status").body,
            "{\"admin\":false,\"connected\":true,\"mode\":\"full\"}\n");
}

TEST_F(ControlApi, RefusedMethodsGetThePlainTextAnswer) {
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
  EXPECT_NE(index.body.find("./assets/"), std::string::npos);

  std::string script = scriptPath();
  ASSERT_FALSE(script.empty());
  HttpResult js = get("GET", script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");

  HttpResult head = get("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(index.body.size()));

  for (const char* path : {"/nope.js", "/local/other", "/local/mode/", "/local/", "/assets/"}) {
    HttpResult r = get("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ControlApi, CallerCheckRefusesForeignHostsAndOrigins) {
  std::string port = std::to_string(server.port);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://localhost:" + port}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/local/health", "/local/mode", "/"}) {
      HttpResult r = get("GET", path, c.headers);
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 403) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
    }
  }
}

TEST(ControlListener, ConnectionsOfOtherUsersAreRefused) {
  fake::setPeerSameUser(false);
  LocalServer server(buildRouter, ServeOptions{[](uint16_t l, uint16_t p) {
                       return platform::peerIsSameUser(l, p);
                     }});
  EXPECT_EQ(httpRequest(server.port, "GET", "/local/health").status, 0);
  fake::setPeerSameUser(true);
  EXPECT_EQ(httpRequest(server.port, "GET", "/local/health").status, 200);
}

TEST(ControlListener, FallsBackToAFreePortWhenTheFixedOneIsTaken) {
  std::string err;
  auto holder = listenTCP("127.0.0.1", 47821, err);
  auto first = openControlListener();
  ASSERT_TRUE(first);
  if (holder) {
    EXPECT_NE(listenerPort(*first), 47821);
  }
  EXPECT_NE(listenerPort(*first), 0);
  EXPECT_EQ(listenerAddress(*first).rfind("127.0.0.1:", 0), 0u);
}

TEST(ControlServer, MalformedRequestsNeverCrashIt) {
  LocalServer server{buildRouter};
  const char* junk[] = {"\r\n\r\n",
                        "GET\r\n\r\n",
                        "GET / HTTP/9.9\r\n\r\n",
                        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                        "POST /local/mode HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                        "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
                        "\x01\x02\xff garbage"};
  for (const char* raw : junk) {
    std::string answer = rawRequest(server.port, raw);
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer;
    }
  }
  EXPECT_EQ(httpRequest(server.port, "GET", "/local/health").status, 200);
}
