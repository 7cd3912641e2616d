// Who is on the other end of a loopback connection, read from the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

namespace {

struct Pair {
  uint16_t localPort = 0;
  uint16_t peerPort = 0;
};

int listenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 4);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Connects from a child running as uid (or as ourselves when uid < 0), asks
// the question while the connection is open, then lets the child go.
bool sameUserAsked(int uid) {
  uint16_t port = 0;
  int server = listenLoopback(port);
  pid_t child = fork();
  if (child == 0) {
    if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    char c;
    (void)!read(fd, &c, 1);  // wait until the parent has asked
    _exit(0);
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int conn = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  bool same = platform::peerIsSameUser("127.0.0.1", port, "127.0.0.1", ntohs(peer.sin_port));
  close(conn);
  close(server);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return same;
}

}  // namespace

TEST(PeerUser, OwnConnectionsAreAccepted) {
  EXPECT_TRUE(sameUserAsked(-1));
}

TEST(PeerUser, ConnectionsOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  EXPECT_FALSE(sameUserAsked(65534));
}

TEST(PeerUser, UnknownConnectionsAreRefused) {
  EXPECT_FALSE(platform::peerIsSameUser("127.0.0.1", 1, "127.0.0.1", 1));
}
