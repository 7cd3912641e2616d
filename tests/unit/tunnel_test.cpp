/*
 * Checks how the public address is fetched and how a tunnel is judged, using a loopback echo that
 * answers with the address its caller came from. The fixture points the shared settings at that
 * echo, and each test adjusts the echo's answers or the settings before making its call. Proxies
 * bound to different 127.0.0.x addresses make the route visible in the answer, since a direct
 * request arrives from 127.0.0.1. The tunnel tests need fixed ports, so they are skipped outside a
 * private network.
 */
#include "tunnel.h"

#include <gtest/gtest.h>

#include "settings.h"
#include "stand_in_proxies.h"
#include "test_support.h"

namespace {

class FetchIPTest : public ::testing::Test {
 protected:
  // Copied when the fixture is constructed, before SetUp overrides anything, so TearDown has the
  // original settings to put back.
  BuildSettings saved = settings();
  Echo echo;
  // Must stay below echo, whose router it is built from. The handler shares the echo's map and
  // counter, so answers set later reach the server already running.
  LocalServer server{echo.router()};
  TempDir dir;

  void SetUp() override {
    BuildSettings s = saved;
    s.echoURL = server.url("/ip");
    // An exit from this address counts as the node's: the tunnel cases that use it pass after one
    // echo request, with no direct one to compare.
    s.nodeAddress = "127.0.0.2";
    overrideSettingsForTests(s);
  }
  void TearDown() override { overrideSettingsForTests(saved); }
};

TEST_F(FetchIPTest, DirectAnswerIsTrimmedOfUnicodeSpace) {
  // The third body has multi-byte UTF-8 spaces on both sides, which a bytewise trim would leave.
  // Its literal is split because a hex escape would otherwise swallow the digits of the address.
  // An empty body gives an empty result without an error.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {" \t\r\n198.51.100.1 \v\f", "198.51.100.1"},
      {"\xC2\xA0\xE3\x80\x80"
       "192.0.2.9\xE2\x80\xA8\xC2\x85",
       "192.0.2.9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    echo.answer("127.0.0.1", c.body);
    std::string err;
    EXPECT_EQ(fetchIP("", err), c.want) << c.body;
    EXPECT_EQ(err, "");
  }
}

TEST_F(FetchIPTest, KeepsOnlyTheFirst64BytesOfTheBody) {
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += "0123456789";
  // The cut comes before the trim: the two spaces use up 2 of the 64 bytes, which leaves 62
  // digits.
  echo.answer("127.0.0.1", "  " + hundred);
  std::string err;
  EXPECT_EQ(fetchIP("", err), hundred.substr(0, 62));
  EXPECT_EQ(err, "");
}

TEST_F(FetchIPTest, StatusIsNotLookedAt) {
  Router r;
  r.add("/ip", [](const Request&, Reply& reply) {
    reply.status = 503;
    reply.body = "unavailable\n";
  });
  LocalServer failing{r};
  // Starts from the fixture's settings, so only the echo's URL changes; TearDown undoes this
  // override as well.
  BuildSettings s = settings();
  s.echoURL = failing.url("/ip");
  overrideSettingsForTests(s);
  std::string err;
  EXPECT_EQ(fetchIP("", err), "unavailable");
  EXPECT_EQ(err, "");
}

TEST_F(FetchIPTest, ThroughMicrosocksTheEchoSeesTheProxysAddress) {
  uint16_t port = freePort();
  auto socks = startMicrosocks(port, "127.0.0.2");
  ASSERT_TRUE(socks) << "microsocks did not start";
  std::string err;
  EXPECT_EQ(fetchIP("socks5h://127.0.0.1:" + std::to_string(port), err), "127.0.0.2");
  EXPECT_EQ(err, "");
}

TEST_F(FetchIPTest, ThroughTinyproxyTheEchoSeesTheProxysAddress) {
  uint16_t port = freePort();
  auto proxy = startTinyproxy(port, "127.0.0.3", dir.path);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  std::string err;
  EXPECT_EQ(fetchIP("http://127.0.0.1:" + std::to_string(port), err), "127.0.0.3");
  EXPECT_EQ(err, "");
}

TEST_F(FetchIPTest, AProxyThatRefusesIsAnError) {
  std::string err;
  // Nothing listens on the port once freePort has closed it. An empty result alone would not show
  // failure, as an empty body gives one too; the error text tells them apart.
  EXPECT_EQ(fetchIP("socks5h://127.0.0.1:" + std::to_string(freePort()), err), "");
  EXPECT_NE(err, "");
}

TEST_F(FetchIPTest, ASlowEchoRunsOutOfTime) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.add("/ip", [release](const Request&, Reply& reply) {
    // Stalls for up to 400 × 50 ms = 20 s, far beyond the 1 s limit set below, unless the flag
    // ends it sooner. The handler's own shared pointer keeps the flag alive while it runs.
    for (int i = 0; i < 400 && !*release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reply.body = "192.0.2.1";
  });
  LocalServer slow{r};
  BuildSettings s = settings();
  s.echoURL = slow.url("/ip");
  s.echoTimeLimit = std::chrono::milliseconds(1000);
  overrideSettingsForTests(s);
  std::string err;
  EXPECT_EQ(fetchIP("", err), "");
  EXPECT_NE(err, "");
  *release = true;
}

// verifyTunnel probes the core's fixed inbounds, so these run in a network
// namespace of their own, with real proxies standing in for the core.
class VerifyTunnelTest : public FetchIPTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp runs; TearDown still follows and merely puts back
    // unchanged settings.
    if (!privateNetwork()) GTEST_SKIP() << "needs ports 10808/10809 of a private network";
    FetchIPTest::SetUp();
  }
};

TEST_F(VerifyTunnelTest, JudgesWhereTrafficLeaves) {
  const std::string noAnswer = "нет ответа от ноды. Нажми подключить ещё раз после запроса прав";
  struct Case {
    std::string name;
    std::string socksFrom, httpFrom;  // "" = that inbound refuses
    std::string directAnswer;         // what the echo tells 127.0.0.1
    std::string beforeIP;
    std::string want;
    int wantHits;  // requests the echo saw
  } cases[] = {
      {"node through socks", "127.0.0.2", "", "127.0.0.1\n", "127.0.0.1", "", 1},
      {"node through http", "", "127.0.0.2", "127.0.0.1\n", "127.0.0.1", "", 1},
      {"neither inbound", "", "", "127.0.0.1\n", "127.0.0.1", noAnswer, 0},
      {"same exit as direct", "127.0.0.1", "", "127.0.0.1\n", "",
       "выход тот же (127.0.0.1) — маршрут до ноды не прописался", 2},
      {"other exit", "127.0.0.3", "", "127.0.0.1\n", "127.0.0.1", "", 2},
      {"empty direct, no before", "127.0.0.3", "", "", "", "", 2},
      {"empty direct, before equal", "127.0.0.3", "", "", "127.0.0.3",
       "выход тот же (127.0.0.3) — маршрут до ноды не прописался", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so both programs are killed and reaped after each case, freeing the
    // fixed ports for the next one.
    std::unique_ptr<ChildProgram> socks, http;
    if (!c.socksFrom.empty()) {
      ASSERT_TRUE(socks = startMicrosocks(10808, c.socksFrom));
    }
    if (!c.httpFrom.empty()) {
      ASSERT_TRUE(http = startTinyproxy(10809, c.httpFrom, dir.path));
    }
    echo.answer("127.0.0.1", c.directAnswer);
    *echo.hits = 0;
    EXPECT_EQ(verifyTunnel(c.beforeIP), c.want);
    EXPECT_EQ(*echo.hits, c.wantHits);
  }
}

}  // namespace
