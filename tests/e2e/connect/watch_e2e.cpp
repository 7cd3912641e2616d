// The connection under a changing system, end to end: the control service in
// this process on the real Linux platform, devservice and devcore as in the
// connect test. Run through run.sh (private namespaces), and for the bus
// cases through login1_bus.sh as well (a private system bus with a stand-in
// logind).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app.h"
#include "e2e_helpers.h"
#include "engine_probe.h"
#include "json.h"
#include "platform.h"
#include "settings.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t servicePort = 47880;
const std::string okReply = "{\"connected\":true,\"mode\":\"proxy\",\"ok\":true}\n";

// A new devservice account; its token.
std::string newToken() {
  static std::atomic<int> serial{0};
  std::string email =
      "ok+w" + std::to_string(getpid()) + "x" + std::to_string(++serial) + "@x.test";
  Json body = {{"email", email}, {"password", "password123"}};
  HttpResult r = httpRequest(servicePort, "POST", "/api/register", body.dump(),
                             {{"Content-Type", "application/json"}});
  Json reply = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !reply.is_object() || !reply.contains("token")) {
    ADD_FAILURE() << "register: " << r.status << " " << r.body;
    return {};
  }
  return reply["token"].get<std::string>();
}

std::string nodeRoute() {
  return command("ip route show 127.0.0.2/32");
}

class WatchE2E : public ::testing::Test {
 protected:
  LocalServer control{controlRouter, ServeOptions{platform::peerIsSameUser}};

  void SetUp() override {
    if (!std::getenv("KORVO_E2E_INSIDE")) GTEST_SKIP() << "run through tests/e2e/connect/run.sh";
    EngineProbe::setMode(testEngine(), "proxy");
  }
  void TearDown() override {
    testEngine().disconnect();
  }
  HttpResult connect() {
    return localRequest(control.port, "POST", "/local/connect", "",
                        {{"Authorization", "Bearer " + newToken()}});
  }
  std::string state() {
    Json s = Json::parse(localRequest(control.port, "GET", "/local/state").body, nullptr, false);
    return s.is_object() ? s.value("state", "") : "";
  }
  static long long coreId() { return EngineProbe::coreId(testEngine()); }
};

// ---- two uplinks ---------------------------------------------------------------

// A namespace of its own acting as a gateway: the far end of a veth pair from
// this namespace, with the gateway's address.
struct Gateway {
  pid_t holder = -1;
  Gateway(const std::string& near, const std::string& far, const std::string& net) {
    holder = fork();
    if (holder == 0) {
      execlp("unshare", "unshare", "-n", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string pid = std::to_string(holder);
    // unshare has made the namespace once its own network differs from ours.
    waitFor(
        [&] {
          return command("readlink /proc/" + pid + "/ns/net") !=
                 command("readlink /proc/self/ns/net");
        },
        5s);
    command("ip link del " + near + " 2>/dev/null; ip link add " + near + " type veth peer name " +
            far + " netns " + pid);
    command("nsenter -t " + pid + " -n sh -c 'ip link set lo up; ip addr add " + net +
            ".2/24 dev " + far + "; ip link set " + far + " up'");
    command("ip addr add " + net + ".1/24 dev " + near + "; ip link set " + near + " up");
  }
  ~Gateway() {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
};

// The times at which a host route to the node was added, as the kernel tells
// them over rtnetlink.
class NodeRouteAdds {
 public:
  NodeRouteAdds() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE;
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    timeval limit{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    reader_ = std::thread([this] { read(); });
  }
  ~NodeRouteAdds() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  void read() {
    char buf[8192];
    in_addr node{};
    inet_pton(AF_INET, "127.0.0.2", &node);
    while (!stop_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_dst_len != 32 || rt->rtm_table != RT_TABLE_MAIN) continue;
        int len = RTM_PAYLOAD(h);
        for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == RTA_DST && std::memcmp(RTA_DATA(a), &node, 4) == 0) {
            std::lock_guard lock(m_);
            times_.push_back(Clock::now());
          }
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Clock::time_point> times_;
  std::thread reader_;
};

class TwoUplinks : public WatchE2E {
 protected:
  // run.sh's default route goes through 10.99.0.2 on korvo0; its veth peer
  // moves into a gateway namespace, and a second uplink joins beside it.
  void SetUp() override {
    WatchE2E::SetUp();
    if (IsSkipped()) return;
    first = std::make_unique<Gateway>("korvo0", "korvo1", "10.99.0");
    second = std::make_unique<Gateway>("korvo2", "korvo3", "10.98.0");
    command("ip route replace default via 10.99.0.2");
    ASSERT_NE(command("ip route show default").find("10.99.0.2"), std::string::npos);
  }
  static void defaultVia(const std::string& gateway) {
    command("ip route replace default via " + gateway);
  }
  std::unique_ptr<Gateway> first, second;
};

TEST_F(TwoUplinks, TheNodeRouteFollowsTheDefaultGatewayAndTheConnectionStays) {
  ASSERT_EQ(connect().body, okReply);
  ASSERT_NE(nodeRoute().find("via 10.99.0.2"), std::string::npos) << nodeRoute();
  long long core = coreId();

  auto switched = Clock::now();
  defaultVia("10.98.0.2");
  ASSERT_TRUE(waitFor([] { return nodeRoute().find("via 10.98.0.2") != std::string::npos; }, 5s))
      << nodeRoute();
  EXPECT_LT(Clock::now() - switched, 2s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(coreId(), core);
  EXPECT_EQ(command("ip route show 127.0.0.2/32 | wc -l"), "1\n");
}

// The link's address goes and comes back on the same network: the kernel
// takes the node route with it, the default gateway is what it was, and the
// node route is pinned again; the connection and its core stay.
TEST_F(TwoUplinks, ARouteLostWithTheAddressComesBackThroughTheSameGateway) {
  ASSERT_EQ(connect().body, okReply);
  ASSERT_NE(nodeRoute().find("via 10.99.0.2"), std::string::npos) << nodeRoute();
  long long core = coreId();
  command("ip addr flush dev korvo0");
  ASSERT_TRUE(waitFor([] { return nodeRoute().empty(); }, 2s)) << nodeRoute();
  command("ip addr add 10.99.0.1/24 dev korvo0 && ip route replace default via 10.99.0.2");
  auto restored = Clock::now();
  ASSERT_TRUE(waitFor([] { return nodeRoute().find("via 10.99.0.2") != std::string::npos; }, 5s))
      << nodeRoute();
  EXPECT_LT(Clock::now() - restored, 2s);
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(coreId(), core);
}

// Flaps 700 ms apart: a look once a second never keeps landing on the same
// uplink, as it could with flaps at exactly half its pace.
TEST_F(TwoUplinks, TenFlapsInSevenSecondsMoveTheRouteAtMostOnceASecond) {
  ASSERT_EQ(connect().body, okReply);
  NodeRouteAdds adds;
  for (int i = 0; i < 10; ++i) {
    defaultVia(i % 2 ? "10.99.0.2" : "10.98.0.2");
    std::this_thread::sleep_for(700ms);
  }
  // The last flap went back to the first uplink.
  EXPECT_TRUE(waitFor([] { return nodeRoute().find("via 10.99.0.2") != std::string::npos; }, 5s))
      << nodeRoute();
  std::this_thread::sleep_for(1500ms);
  auto times = adds.times();
  EXPECT_GE(times.size(), 2u);
  for (size_t i = 1; i < times.size(); ++i) {
    // A little less than the second: the kernel's message reaches this
    // reader a moment after the move.
    EXPECT_GE(times[i] - times[i - 1], 950ms) << "move " << i;
  }
  EXPECT_EQ(state(), "connected");
  EXPECT_GT(coreId(), 0);
  EXPECT_EQ(command("ip route show 127.0.0.2/32 | wc -l"), "1\n");
}

// ---- a private system bus with a stand-in logind -------------------------------

class Login1 : public WatchE2E {
 protected:
  BuildSettings saved = settings();
  CountingEcho echo;
  std::string logPath;

  void SetUp() override {
    WatchE2E::SetUp();
    if (IsSkipped()) return;
    const char* log = std::getenv("KORVO_LOGIN1_LOG");
    if (!log) GTEST_SKIP() << "run through tests/e2e/connect/login1_bus.sh";
    logPath = log;
    BuildSettings s = saved;
    s.echoURL = echo.server.url("/ip");
    overrideSettingsForTests(s);
  }
  void TearDown() override {
    WatchE2E::TearDown();
    overrideSettingsForTests(saved);
  }
  static void emit(const std::string& signal, bool value) {
    command(
        "gdbus call --system --dest org.freedesktop.login1 --object-path "
        "/org/freedesktop/login1 --method org.korvo.Test.Emit " +
        signal + " " + (value ? "true" : "false") + " >/dev/null");
  }
  std::string log() {
    std::string s;
    readFile(logPath, s);
    return s;
  }
  bool logged(const std::string& line) {
    return ("\n" + log()).find("\n" + line) != std::string::npos;
  }
  int count(const std::string& prefix) {
    std::string all = "\n" + log();
    int n = 0;
    for (size_t at = all.find("\n" + prefix); at != std::string::npos;
         at = all.find("\n" + prefix, at + 1))
      ++n;
    return n;
  }
  static std::string proxyMode() { return command("gsettings get org.gnome.system.proxy mode"); }
  // The stand-in logs a release when it sees the descriptor closed, a moment
  // after the teardown of an earlier test closed it.
  bool earlierLocksReleased() {
    return waitFor([&] { return count("released ") == count("inhibit "); }, 5s);
  }
};

TEST_F(Login1, AWakeChecksTheTunnelOnce) {
  ASSERT_EQ(connect().body, okReply);
  int before = *echo.hits;
  emit("PrepareForSleep", true);
  ASSERT_TRUE(waitFor([&] { return logged("PrepareForSleep True"); }, 3s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(*echo.hits, before);

  emit("PrepareForSleep", false);
  ASSERT_TRUE(waitFor([&] { return *echo.hits == before + 1; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(*echo.hits, before + 1);
  EXPECT_EQ(state(), "connected");
}

TEST_F(Login1, TheShutdownWaitsForTheExitCleanupThenTheLockGoes) {
  ASSERT_TRUE(earlierLocksReleased()) << log();
  int inhibits = count("inhibit ");
  int releases = count("released ");
  ASSERT_EQ(connect().body, okReply);
  ASSERT_TRUE(waitFor([&] { return count("inhibit ") == inhibits + 1; }, 5s)) << log();
  EXPECT_TRUE(logged("inhibit " + std::to_string(inhibits + 1) + " shutdown Korvo delay"));
  EXPECT_EQ(count("released "), releases);
  EXPECT_EQ(proxyMode(), "'manual'\n");

  emit("PrepareForShutdown", true);
  ASSERT_TRUE(waitFor([&] { return count("released ") == releases + 1; }, 10s)) << log();
  EXPECT_EQ(proxyMode(), "'none'\n");
  EXPECT_EQ(coreId(), 0);
  EXPECT_EQ(nodeRoute(), "");
  EXPECT_EQ(state(), "disconnected");
}

TEST_F(Login1, ADisconnectLetsTheLockGo) {
  ASSERT_TRUE(earlierLocksReleased()) << log();
  int releases = count("released ");
  ASSERT_EQ(connect().body, okReply);
  ASSERT_TRUE(waitFor([&] { return count("inhibit ") > 0 && proxyMode() == "'manual'\n"; }, 5s));
  EXPECT_EQ(localRequest(control.port, "POST", "/local/disconnect").status, 200);
  EXPECT_TRUE(waitFor([&] { return count("released ") == releases + 1; }, 5s)) << log();
}

}  // namespace
