// Connects against a broken or hostile service and download server, with
// small limits passed in: every connect ends with its answer, nothing of a
// refused download stays on disk, and the client goes on answering. Also the
// cancellation of a connect by a disconnect, and a crowd of connects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app.h"
#include "core.h"
#include "engine_probe.h"
#include "fake_elevate.h"
#include "fake_platform.h"
#include "fake_process.h"
#include "fake_proxy.h"
#include "fake_route.h"
#include "filewrite.h"
#include "raw_server.h"
#include "settings.h"
#include "stand_in_proxies.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string goodConfig =
    R"({"xray":{"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.10",)"
    R"("port":443,"users":[{"id":"0b1f6c4e-8f0a-4d5e-9a3b-2c7d1e6f8a90"}]}]}}]}})";

constexpr uint64_t serviceCap = 64 << 10;
constexpr uint64_t archiveCap = 256 << 10;

// Sends pieces of body until the client goes away or stop is set.
void stream(int fd, const std::string& piece, std::chrono::milliseconds pause,
            const std::atomic<bool>& stop) {
  while (!stop && sendAll(fd, piece)) std::this_thread::sleep_for(pause);
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// True when the client closes the connection within limit.
bool clientCloses(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::recv(fd, &c, 1, 0) == 0;
}

// The service and the download server in one, by path: the service's base
// URL is the path of the behaviour wanted, which the client's "/api/config"
// follows.
struct Hostile {
  std::atomic<bool> stop{false};
  std::atomic<int> stalledServed{0};
  std::atomic<int> stalledClosed{0};
  RawServer server{[this](int fd) {
    std::string head = readHead(fd);
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (path.ends_with("/api/config")) path.resize(path.size() - 11);
    serve(fd, path);
    // One request a connection: the client learns it from the close.
    ::shutdown(fd, SHUT_WR);
    waitForClose(fd);
  }};
  ~Hostile() { stop = true; }

  void serve(int fd, const std::string& path) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    auto sized = [&](uint64_t n) {
      return ok + "Content-Length: " + std::to_string(n) + "\r\n\r\n";
    };
    if (path == "/config/good") {
      sendAll(fd, sized(goodConfig.size()) + goodConfig);
    } else if (path == "/config/endless") {
      // Four bytes a second: never a stall, never an end.
      sendAll(fd, chunked);
      stream(fd, chunk(" "), 250ms, stop);
    } else if (path == "/config/drip") {
      sendAll(fd, chunked);
      stream(fd, chunk(" "), 5000ms, stop);
    } else if (path == "/config/over-announced") {
      sendAll(fd, sized(serviceCap + 1) + std::string(serviceCap + 1, ' '));
    } else if (path == "/config/over-counted") {
      sendAll(fd, chunked + chunk(std::string(serviceCap, ' ')) + chunk(" ") + "0\r\n\r\n");
    } else if (path == "/config/101") {
      sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nhello");
      waitForClose(fd);  // held open: the client must not wait for more
    } else if (path == "/config/302") {
      sendAll(fd, "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved");
    } else if (path == "/config/refused") {
      sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
    } else if (path == "/config/999") {
      sendAll(fd, "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\n{}");
    } else if (path == "/core/endless") {
      sendAll(fd, chunked);
      stream(fd, chunk(std::string(16 << 10, 'z')), 0ms, stop);
    } else if (path == "/core/stalled") {
      sendAll(fd, sized(archiveCap) + "PK");
      ++stalledServed;
      if (clientCloses(fd, 20s)) ++stalledClosed;
    } else if (path == "/core/at-cap") {
      sendAll(fd, sized(archiveCap) + std::string(archiveCap, 'z'));
    } else if (path == "/core/over-cap") {
      sendAll(fd, chunked + chunk(std::string(archiveCap, 'z')) + chunk("z") + "0\r\n\r\n");
    }
  }
  std::string url(const std::string& path) const { return server.url(path); }
};

class HostileService : public ::testing::Test {
 protected:
  BuildSettings saved = settings();
  TempDir home;
  std::string dataDir = home.path + "/Korvo";
  Hostile hostile;
  Echo echo;
  LocalServer echoServer{echo.router()};
  LocalServer control{controlRouter};

  void SetUp() override {
    fake::setConfigDir(home.path);
    fake::setElevated(false);
    fake::resetProxyKey();
    fake::setRouteProbe({"", 0, "eth0|192.168.7.1#0\n"});
    fake::scriptStarts({});
    { EngineProbe::setMode(testEngine(), "proxy"); }
    std::filesystem::create_directories(dataDir);
    use("/config/good", "/core/at-cap");
    fake::clearCalls();
  }
  void TearDown() override {
    testEngine().disconnect();
    overrideSettingsForTests(saved);
  }

  // Points the client at the hostile paths with small limits, or, for the
  // cancellation tests, limits that never end a transfer before the test does.
  void use(const std::string& config, const std::string& core, bool endless = false) {
    // The stall limit leaves the endless reply's pauses an eightfold margin on
    // a loaded machine; the drip's pauses are longer than it.
    std::chrono::seconds stall = endless ? 60s : 2s;
    std::chrono::milliseconds total = endless ? 60s : 5s;
    BuildSettings s = saved;
    s.serviceBaseURL = hostile.url(config);
    s.coreURL = hostile.url(core);
    s.coreSHA256 = std::string(64, '0');
    s.echoURL = echoServer.url("/ip");
    s.echoTimeLimit = 3s;
    s.serviceLimits = {.connect = 1s, .stall = stall, .total = total, .maxBytes = serviceCap};
    s.coreLimits = {.connect = 1s, .stall = stall, .total = total, .maxBytes = archiveCap};
    overrideSettingsForTests(s);
  }
  HttpResult connect() {
    return localRequest(control.port, "POST", "/local/connect", "",
                        {{"Authorization", "Bearer t"}});
  }
  // A request and how long its answer took.
  std::pair<HttpResult, std::chrono::milliseconds> timed(const std::string& method,
                                                         const std::string& path) {
    auto start = Clock::now();
    HttpResult r = localRequest(control.port, method, path);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }
  bool started() {
    for (const auto& call : fake::calls()) {
      if (call.rfind("start", 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> dataFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dataDir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HostileService, EveryConnectEndsWithItsAnswer) {
  struct Case {
    std::string config, core;
    int status;
    std::string bodyStart;
  } cases[] = {
      {"/config/endless", "", 502, "{\"error\":\"api: Operation timed out after"},
      {"/config/drip", "", 502, "{\"error\":\"api: Operation too slow."},
      {"/config/over-announced", "", 502, "{\"error\":\"api: reply larger than 64 KiB\"}\n"},
      {"/config/over-counted", "", 502, "{\"error\":\"api: reply larger than 64 KiB\"}\n"},
      {"/config/101", "", 502, "{\"error\":\"api: unexpected status 101\"}\n"},
      {"/config/302", "", 302, "moved"},
      {"/config/999", "", 502, "{\"error\":\"api: unexpected status 999\"}\n"},
      {"/config/good", "/core/endless", 500,
       "{\"error\":\"xray: download xray larger than 256 KiB\"}\n"},
      {"/config/good", "/core/at-cap", 500, "{\"error\":\"xray: archive sha256 "},
      {"/config/good", "/core/over-cap", 500,
       "{\"error\":\"xray: download xray larger than 256 KiB\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + " " + c.core);
    use(c.config, c.core.empty() ? "/core/at-cap" : c.core);
    HttpResult r = connect();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.rfind(c.bodyStart, 0), 0u) << r.body;
    // config.json only where the service's answer was usable.
    std::vector<std::string> want;
    if (!c.core.empty()) want = {"config.json"};
    EXPECT_EQ(dataFiles(), want);
    std::filesystem::remove(dataDir + "/config.json");
    EXPECT_EQ(localRequest(control.port, "GET", "/local/health").status, 200);
  }
  EXPECT_FALSE(started());
}

const std::string cancelled = "{\"error\":\"подключение отменено\"}\n";
const std::string busy = "{\"error\":\"подключение уже идёт\"}\n";

// The user's own proxy values, as they stood before any connect.
void setUsersProxy() {
  fake::setProxyValue("ProxyEnable", {platform::ValueType::Dword, 1, ""});
  fake::setProxyValue("ProxyServer", {platform::ValueType::String, 0, "office:3128"});
}

bool usersProxyStands() {
  return fake::describeValue(fake::proxyValue("ProxyEnable")) == "dword 1" &&
         fake::describeValue(fake::proxyValue("ProxyServer")) == "string office:3128";
}

bool calledAny(const std::vector<std::string>& prefixes) {
  for (const auto& call : fake::calls()) {
    for (const auto& p : prefixes) {
      if (call.rfind(p, 0) == 0) return true;
    }
  }
  return false;
}

// The child's verdicts, by exit status; 0 when all held.
enum Verdict {
  held = 0,
  slowTeardown = 3,
  connectNotCancelled,
  somethingStarted,
  proxyChanged,
  stateLeft,
  hung = 142
};

// Runs body in a forked child (an elevation restart ends its process) and
// returns how the child ended.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(40);  // a hung child fails the test instead of hanging it
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A connect that would start a core, stalled in its archive download: the
// disconnect answers at once, the transfer is closed, and no core follows.
TEST_F(HostileService, ADisconnectCancelsAStalledDownload) {
  use("/config/good", "/core/stalled", true);
  HttpResult connected;
  std::thread connecting([&] { connected = connect(); });
  ASSERT_TRUE(waitFor([&] { return hostile.stalledServed == 1; }, 5s));
  // The archive under way has no name in the folder.
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"config.json"});
  auto [d, took] = timed("POST", "/local/disconnect");
  connecting.join();
  EXPECT_EQ(d.body, "{\"connected\":false,\"ok\":true}\n");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(connected.status, 409);
  EXPECT_EQ(connected.body, cancelled);
  EXPECT_TRUE(waitFor([&] { return hostile.stalledClosed == 1; }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(started());
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"config.json"});
}

// The window closed, or an elevation restart, while a connect has been stalled
// in its core download for more than 5 s: the connect sees the cancellation
// and ends, the teardown follows within its wait, and nothing is left
// afterwards: no core, no route, the user's proxy as it was.
TEST_F(HostileService, AnExitOrRestartDuringAStalledConnectLeavesNothing) {
#if defined(__SANITIZE_THREAD__)
  // Each case runs in a forked child that starts threads of its own, which
  // the thread sanitizer does not support (it reports reused thread ids).
  GTEST_SKIP() << "threads in a forked child";
#endif
  struct Case {
    std::string name;
    std::function<bool(uint16_t port)> close;  // false when its answer is wrong
  };
  std::vector<Case> cases = {{"the window closed", [](uint16_t) {
                                testEngine().exitCleanup();
                                return true;
                              }}};
  // Only a restart ends the client; the helper's start leaves the connect be.
  if (platform::elevationRestarts)
    cases.push_back({"an elevation restart", [](uint16_t port) {
                       fake::setElevationAnswer("");
                       return localRequest(port, "POST", "/local/elevate").body ==
                              "{\"ok\":true,\"restarting\":true}\n";
                     }});
  use("/config/good", "/core/stalled", true);
  setUsersProxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int served = hostile.stalledServed;
    int status = inChild([&] {
      // The parent's servers answer from the parent; this one from here.
      LocalServer own{controlRouter};
      HttpResult connected;
      std::thread connecting([&] {
        connected =
            localRequest(own.port, "POST", "/local/connect", "", {{"Authorization", "Bearer t"}});
      });
      // config.json is written just before the download starts.
      if (!waitFor([&] { return fileExists(dataDir + "/config.json"); }, 5s)) return int(hung);
      std::this_thread::sleep_for(5500ms);
      auto start = Clock::now();
      bool answered = c.close(own.port);
      auto took = Clock::now() - start;
      connecting.join();
      if (!answered || took > closeWait + 1s) return int(slowTeardown);
      if (connected.body != cancelled) return int(connectNotCancelled);
      if (calledAny({"start ", "route add "})) return int(somethingStarted);
      if (!usersProxyStands()) return int(proxyChanged);
      if (testEngine().running() || testEngine().nodePinned() ||
          testEngine().view().state != LinkState::Disconnected)
        return int(stateLeft);
      return int(held);
    });
    EXPECT_EQ(status, held)
        << "3: slow teardown; 4: connect; 5: start or route; 6: proxy; 7: state";
    EXPECT_EQ(hostile.stalledServed, served + 1);
    EXPECT_TRUE(waitFor([&] { return hostile.stalledClosed == hostile.stalledServed; }, 2s));
    std::filesystem::remove(dataDir + "/config.json");
  }
}

// A connect that does not stop when cancelled holds the exit clean-up and an
// elevation restart up for at most their wait; the teardown then goes ahead.
TEST_F(HostileService, TheTeardownWaitsForAConnectAtMostItsLimit) {
  const std::pair<std::string, void (Engine::*)()> cases[] = {
      {"exit", &Engine::exitCleanup},
      {"elevation restart", &Engine::restartCleanup},
  };
  for (const auto& [name, teardown] : cases) {
    SCOPED_TRACE(name);
    EngineProbe::recordCore(testEngine(), platform::Process{4242});
    fake::clearCalls();
    std::atomic<bool> done{false};
    Clock::duration took{};
    {
      // The lifecycle lock held as a connect deaf to the cancellation holds it.
      EngineProbe::Busy busy(testEngine());
      std::thread closing([&, teardown] {
        auto start = Clock::now();
        (testEngine().*teardown)();
        took = Clock::now() - start;
        done = true;
      });
      EXPECT_TRUE(waitFor([&] { return done.load(); }, closeWait + 2s));
      closing.join();
    }
    EXPECT_GE(took, closeWait - 100ms);
    EXPECT_LT(took, closeWait + 1s);
    EXPECT_TRUE(calledAny({"kill 4242"}));
    EXPECT_EQ(EngineProbe::coreId(testEngine()), 0);
  }
}

// 40 connects against a service that never ends its reply: one runs, one
// waits, the rest are refused at once, and nothing else waits behind them.
TEST_F(HostileService, ConnectsNeverHoldUpTheOtherEndpoints) {
  use("/config/endless", "/core/at-cap", true);
  const int n = 40;
  std::mutex m;
  std::vector<HttpResult> results(n);
  std::vector<std::chrono::milliseconds> took(n);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      auto start = Clock::now();
      HttpResult r = connect();
      std::lock_guard lock(m);
      results[i] = r;
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
  }
  auto refusedAtOnce = [&] {
    std::lock_guard lock(m);
    int count = 0;
    for (int i = 0; i < n; ++i) count += results[i].body == busy && took[i] < 1s;
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return refusedAtOnce() == n - 2; }, 5s)) << refusedAtOnce();
  for (const char* path : {"/local/health", "/"}) {
    auto [r, t] = timed("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_LT(t, 1s) << path;
  }
  auto [d, t] = timed("POST", "/local/disconnect");
  EXPECT_EQ(d.status, 200);
  EXPECT_LT(t, 1s);
  for (auto& c : callers) c.join();
  int cancelledCount = 0;
  for (const auto& r : results) cancelledCount += r.body == cancelled;
  EXPECT_EQ(cancelledCount, 2);

  // A connect that comes after the disconnect runs as ever.
  use("/config/refused", "/core/at-cap");
  HttpResult after = connect();
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "{}");
}

}  // namespace
