// The control service under many idle and slow connections: the page still
// gets its answer, threads stay bounded, and time limits end the stragglers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed the connection (or reset it).
bool closedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

double slowestHealthMs(uint16_t port, int tries) {
  double worst = 0;
  for (int i = 0; i < tries; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(localRequest(port, "GET", "/local/health").status, 200);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    worst = std::max(worst, took.count());
  }
  return worst;
}

}  // namespace

TEST(ServerLoad, IdleAndSlowConnectionsNeitherStarveThePageNorPileUpThreads) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 2600u) << "too few descriptors for the test";

  TempDir config;
  setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  ServeOptions options;
  options.acceptPeer = platform::peerIsSameUser;
  // A starved page waits until the head time limit frees the server.
  options.headTime = std::chrono::seconds(3 * kSlowdown);
  LocalServer server{controlRouter, options};
  int threadsBefore = threadCount();

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(connectTo(server.port));
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(server.port);
    std::string part = "GET /local/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(i);
    (void)!send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  for (int fd : idle) ASSERT_GE(fd, 0);

  // Far below the several seconds a starved page would wait; the bench
  // reports the real figures.
  EXPECT_LT(slowestHealthMs(server.port, 20), 1000.0 * kSlowdown);
  EXPECT_LT(threadCount() - threadsBefore, 40) << "threads grow with the connections";

  // The head time limit ends both kinds.
  EXPECT_TRUE(closedByServer(idle.front(), 6000 * kSlowdown));
  EXPECT_TRUE(closedByServer(slow.back(), 6000 * kSlowdown));
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  EXPECT_LT(slowestHealthMs(server.port, 5), 1000.0 * kSlowdown);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(ServerLoad, AKeptAliveConnectionIsClosedAfterTheIdleTime) {
  ServeOptions options;
  options.idleTime = std::chrono::milliseconds(500);
  Router router;
  router.add("/", [](const Request&, Reply& r) { r.body = "x"; });
  LocalServer server{router, options};
  int fd = connectTo(server.port);
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_FALSE(closedByServer(fd, 100)) << "kept alive at first";
  EXPECT_TRUE(closedByServer(fd, 5000));
  close(fd);
}
