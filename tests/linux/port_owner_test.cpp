// Who listens on a local port, for real: listeners of this test process
// against a child that should hold them, and a child that holds its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

// A listening socket of this process on address (IPv4 or IPv6) and a port
// the system picks.
struct Listener {
  // Stays -1 when socket() was not reached or fails, which tells the destructor there is nothing
  // to close.
  int fd = -1;
  // Host byte order; still 0 if any step of the constructor failed, so callers test it before use.
  uint16_t port = 0;
  explicit Listener(const char* address) {
    bool v6 = std::string(address).find(':') != std::string::npos;
    // Zeroed, so the port passed to bind is 0 and the kernel picks a free one.
    sockaddr_storage at{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An early return leaves port at 0, while a descriptor already opened is still closed by the
    // destructor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(fd, 1) != 0)
      return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

TEST(PortTakenByOther, ListenersOfAnotherProcessCountTheChildsOwnDoNot) {
  TempDir dir;
  std::string err;
  // sleep opens no socket, so each listener made below belongs to the test process and not to this
  // child.
  auto child = platform::startProcess({"/bin/sleep", "60"}, dir.path, "", err);
  ASSERT_TRUE(child) << err;
  struct Case {
    const char* address;
    bool taken;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"::", true},
                        Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.address);
    Listener other(c.address);
    ASSERT_NE(other.port, 0) << "no listener";
    EXPECT_EQ(platform::portTakenByOther(*child, other.port), c.taken);
    // Same pid with the second field set: the answer must be false even for addresses that gave
    // true just above.
    platform::Process helpers{child->id, true};
    EXPECT_FALSE(platform::portTakenByOther(helpers, other.port)) << "the helper's to check";
  }
  Listener closed("127.0.0.1");
  uint16_t free = closed.port;
  close(closed.fd);
  // Keeps the destructor from closing this number again after a later open may have reused it.
  closed.fd = -1;
  EXPECT_FALSE(platform::portTakenByOther(*child, free)) << "nobody listens";
  platform::killProcess(*child);

  std::string log = dir.path + "/out";
  auto owner = platform::startProcess(
      {"/usr/bin/python3", "-c",
       "import socket, time\n"
       "s = socket.socket()\n"
       "s.bind(('127.0.0.1', 0))\n"
       "s.listen()\n"
       "print(s.getsockname()[1], flush=True)\n"
       "time.sleep(60)\n"},
      dir.path, log, err);
  ASSERT_TRUE(owner) << err;
  // The script prints only after listen(), and waiting for the line feed avoids parsing half a
  // number.
  ASSERT_TRUE(waitFor([&] { return fileText(log).find('\n') != std::string::npos; },
                      std::chrono::seconds(10)))
      << "the child does not listen";
  auto port = static_cast<uint16_t>(std::stoi(std::string(trimSpace(fileText(log)))));
  EXPECT_FALSE(platform::portTakenByOther(*owner, port)) << "its own listener";
  platform::killProcess(*owner);
}

}  // namespace
