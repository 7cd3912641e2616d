// Identity and folders on Linux.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../platform.h"

namespace platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fills a sock_diag address field; false when the text is no address of the family.
bool putAddress(int family, const std::string& text, __be32* out) {
  std::memset(out, 0, 4 * sizeof(__be32));
  return ::inet_pton(family, text.c_str(), out) == 1;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The uid owning the one TCP socket whose local end is src and whose remote end
// is dst, asked of the kernel by its exact address; -1 when there is none. A
// socket that is no longer open and connected counts as none: once its owner
// has closed it the kernel keeps it without an inode and reports uid 0.
long socketOwner(int family, const std::string& srcAddr, uint16_t srcPort,
                 const std::string& dstAddr, uint16_t dstPort) {
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.body.sdiag_family = static_cast<__u8>(family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  req.body.id.idiag_sport = htons(srcPort);
  req.body.id.idiag_dport = htons(dstPort);
  req.body.id.idiag_if = 0;
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!putAddress(family, srcAddr, req.body.id.idiag_src) ||
      !putAddress(family, dstAddr, req.body.id.idiag_dst)) {
    return -1;
  }

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long uid = -1;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    auto* msg = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(msg, static_cast<unsigned>(n)) &&
        msg->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(msg));
      if (found->idiag_inode != 0 && found->idiag_state == TCP_ESTABLISHED) uid = found->idiag_uid;
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace

// The process never changes its effective user, and the status replies ask
// on every request.
bool isElevated() {
  static const bool elevated = geteuid() == 0;
  return elevated;
}

std::string userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  std::string home = env("HOME");
  return home.empty() ? "" : home + "/.config";
}

bool peerIsSameUser(const std::string& localAddress, uint16_t localPort,
                    const std::string& peerAddress, uint16_t peerPort) {
  int family = peerAddress.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // The peer's socket: its local end is the peer's address, its remote end ours.
  long uid = socketOwner(family, peerAddress, peerPort, localAddress, localPort);
  if (uid < 0) return false;
  if (uid == static_cast<long>(geteuid())) return true;
  // An instance restarted through pkexec runs as root on behalf of the user
  // who asked; that user's own tools still reach it.
  std::string asker = env("PKEXEC_UID");
  return !asker.empty() && std::strtol(asker.c_str(), nullptr, 10) == uid;
}

// Straight from the kernel: the start needs no crypto library set up for it.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace platform
