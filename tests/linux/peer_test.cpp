// Who is on the other end of a loopback connection, read from the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

namespace {

// 127.0.0.1 + offset, port.
sockaddr_in loopback(uint32_t offset, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + offset);
  addr.sin_port = htons(port);
  return addr;
}

int listenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 4);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Connects from a child running as uid (or as ourselves when uid < 0), asks
// the question while the connection is open, then lets the child go. With
// peerCloses the child closes its end and ends before the question.
bool sameUserAsked(int uid, bool peerCloses = false) {
  uint16_t port = 0;
  int server = listenLoopback(port);
  pid_t child = fork();
  if (child == 0) {
    if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    char c;
    if (!peerCloses) (void)!read(fd, &c, 1);  // wait until the parent has asked
    _exit(0);
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int conn = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  int status = 0;
  if (peerCloses) waitpid(child, &status, 0);
  bool same = platform::peerIsSameUser("127.0.0.1", port, "127.0.0.1", ntohs(peer.sin_port));
  close(conn);
  close(server);
  if (!peerCloses) waitpid(child, &status, 0);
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

// Another user's socket bound to 127.0.0.X with our listener's port number:
// the kernel's table then holds our accepted socket with the same two port
// numbers, which a match on ports alone would take for the caller.
TEST(PeerUser, AnotherUserBindingOurPortNumberIsRefusedEveryTime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int tries = 100;
  uint16_t port = 0;
  int server = listenLoopback(port);
  pid_t child = fork();
  if (child == 0) {
    if (setuid(65534) != 0) _exit(3);
    for (int i = 0; i < tries; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in from = loopback(1 + i % 200, port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) _exit(4);
      sockaddr_in to = loopback(0, port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(5);
      char c;
      (void)!read(fd, &c, 1);
      close(fd);
    }
    _exit(0);
  }
  int refused = 0;
  for (int i = 0; i < tries; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int conn = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(conn, 0);
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    if (!platform::peerIsSameUser("127.0.0.1", port, from, ntohs(peer.sin_port))) ++refused;
    close(conn);
  }
  close(server);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(refused, tries);
}

// A peer gone before the question leaves its socket closing, without an
// owner; the kernel then reports uid 0, which must not pass for root's own.
TEST(PeerUser, APeerThatHasClosedIsRefused) {
  EXPECT_FALSE(sameUserAsked(-1, true));
}

TEST(PeerUser, UnknownConnectionsAreRefused) {
  EXPECT_FALSE(platform::peerIsSameUser("127.0.0.1", 1, "127.0.0.1", 1));
}
