// The TUN path as the kernel sees it: the device, the route it gives an
// address (asked of the kernel over rtnetlink, so that policy rules count),
// and an answer of the system's resolver, asked as the C library asks it.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../platform.h"
#include "fd_linux.h"

namespace platform {

namespace {

bool deviceUp(const std::string& device) {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
  return sock.fd >= 0 && ioctl(sock.fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
}

// The index of the interface the kernel sends address out of; 0 when none.
int routeOut(const in_addr& address) {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[16];
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.route.rtm_family = AF_INET;
  req.route.rtm_dst_len = 32;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + req.header.nlmsg_len);
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(sizeof address);
  std::memcpy(RTA_DATA(rta), &address, sizeof address);
  req.header.nlmsg_len += RTA_ALIGN(rta->rta_len);

  Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.fd < 0) return 0;
  timeval wait{1, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.fd, &req, req.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return 0;
  char answer[4096];
  ssize_t n;
  while ((n = recv(fd.fd, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != RTM_NEWROUTE) return 0;
  auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int index;
      std::memcpy(&index, RTA_DATA(a), sizeof index);
      return index;
    }
  }
  return 0;
}

}  // namespace

std::string tunRoutes(const std::string& device, const std::string& address) {
  in_addr far{};
  if (inet_pton(AF_INET, address.c_str(), &far) != 1) return "not an IPv4 address: " + address;
  unsigned index = if_nametoindex(device.c_str());
  if (index == 0) return "no device " + device;
  if (!deviceUp(device)) return device + " is down";
  if (routeOut(far) != static_cast<int>(index)) return address + " is not routed through " + device;
  return "";
}

std::string askSystemResolver(const std::string& name, std::chrono::milliseconds limit) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return "the resolver's settings cannot be read";
  // Two tries, each waiting half the limit, at least a second.
  state.retry = 2;
  state.retrans = std::max(1, static_cast<int>(limit.count() / 2000));
  unsigned char answer[1024];
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
  int why = state.res_h_errno;
  res_nclose(&state);
  if (n >= 0) return "";
  return why == HOST_NOT_FOUND || why == NO_DATA ? "" : "no answer for " + name;
}

}  // namespace platform
