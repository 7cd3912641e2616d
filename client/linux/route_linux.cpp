// The default-route probe and host routes on Linux.
#include "route_linux.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../platform.h"
#include "helper_client_linux.h"

namespace platform {

namespace {

struct DefaultRoute {
  std::string iface;
  std::string gateway;  // dotted IPv4
  long metric = 0;
};

bool parseHex32(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The kernel prints the address as the number its network-order bytes make
// on this machine, so the parsed number goes back into s_addr unchanged.
std::string dotted(uint32_t raw) {
  in_addr a{};
  a.s_addr = raw;
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// One route of an IPv4 routing table in the format of /proc/net/route.
struct RouteRow {
  std::string iface;
  uint32_t dest = 0, gateway = 0, mask = 0, flags = 0;
  long metric = 0;
};

std::vector<RouteRow> routeRows(const std::string& routeTable) {
  std::vector<RouteRow> rows;
  std::ifstream in(routeTable);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    RouteRow r{iface};
    if (!parseHex32(dest, r.dest) || !parseHex32(gw, r.gateway) || !parseHex32(mask, r.mask) ||
        !parseHex32(flags, r.flags))
      continue;
    r.metric = std::strtol(metric.c_str(), nullptr, 10);
    rows.push_back(r);
  }
  return rows;
}

constexpr uint32_t routeUp = 0x1;

// Default routes with a real gateway, lowest metric first (table order
// among equals).
std::vector<DefaultRoute> defaultRoutes(const std::string& routeTable) {
  std::vector<DefaultRoute> routes;
  for (const auto& r : routeRows(routeTable)) {
    if (r.dest != 0 || r.mask != 0 || r.gateway == 0 || !(r.flags & routeUp)) continue;
    routes.push_back({r.iface, dotted(r.gateway), r.metric});
  }
  std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    return a.metric < b.metric;
  });
  return routes;
}

// A name the kernel could have given an interface; "*" marks a route
// without one.
bool plainName(const std::string& name) {
  return !name.empty() && name != "*" && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

std::string firstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Up: the operational state says so, or is unknown (drivers that do not
// report it) while the administrative flag is set.
bool isUp(const std::filesystem::path& dev) {
  std::string state = firstLine(dev / "operstate");
  if (state == "up") return true;
  if (state != "unknown") return false;
  const unsigned long ifUp = 0x1;
  return std::strtoul(firstLine(dev / "flags").c_str(), nullptr, 16) & ifUp;
}

bool isHardware(const std::filesystem::path& dev) {
  std::error_code ec;
  return std::filesystem::exists(dev / "device", ec);
}

}  // namespace

std::string probeLine(const std::string& routeTable, const std::string& netDir) {
  std::vector<DefaultRoute> all = defaultRoutes(routeTable);
  std::string picked, first;
  bool physical = false;
  for (const auto& r : all) {
    if (!plainName(r.iface)) continue;
    std::filesystem::path dev = std::filesystem::path(netDir) / r.iface;
    if (isUp(dev) && isHardware(dev)) {
      picked = r.iface + "|" + r.gateway;
      physical = true;
      break;
    }
  }
  if (!all.empty() && plainName(all[0].iface)) first = all[0].iface + "|" + all[0].gateway;
  if (picked.empty()) picked = first;
  bool other =
      (!first.empty() && !picked.empty() && first != picked) || (physical && all.size() > 1);
  return picked + "#" + (other ? "1" : "0");
}

RunResult runRouteProbe() {
  const char* table = "/proc/net/route";
  RunResult r;
  if (!std::ifstream(table)) {
    r.error = std::string("route probe: cannot read ") + table;
    return r;
  }
  r.exitCode = 0;
  r.output = probeLine(table, "/sys/class/net") + "\n";
  return r;
}

namespace {

struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

void addAttribute(RouteRequest& req, unsigned short type, const void* data, size_t size) {
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.header.nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(rta), data, size);
  req.header.nlmsg_len = NLMSG_ALIGN(req.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

// Sends one request for the host route to node in the main table straight to
// the kernel over rtnetlink, the request `ip route del/add` sends, without a
// child program; waits for the kernel's answer, whose verdict the callers do
// not need. Nothing is sent for an address that is not dotted IPv4.
void changeHostRoute(unsigned short type, const std::string& node, const std::string& gateway) {
  in_addr dst{}, via{};
  if (inet_pton(AF_INET, node.c_str(), &dst) != 1) return;
  if (type == RTM_NEWROUTE && inet_pton(AF_INET, gateway.c_str(), &via) != 1) return;
  RouteRequest req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = type;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.route.rtm_family = AF_INET;
  req.route.rtm_dst_len = 32;
  req.route.rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    req.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    req.route.rtm_protocol = RTPROT_BOOT;
    req.route.rtm_scope = RT_SCOPE_UNIVERSE;
    req.route.rtm_type = RTN_UNICAST;
  } else {
    req.route.rtm_scope = RT_SCOPE_NOWHERE;
  }
  addAttribute(req, RTA_DST, &dst, sizeof dst);
  if (type == RTM_NEWROUTE) {
    const uint32_t metric = 1;
    addAttribute(req, RTA_GATEWAY, &via, sizeof via);
    addAttribute(req, RTA_PRIORITY, &metric, sizeof metric);
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) >= 0) {
    char answer[512];
    while (recv(fd, answer, sizeof answer, 0) < 0 && errno == EINTR) {
    }
  }
  close(fd);
}

}  // namespace

// Without root, the helper changes the route, through the gateway it sees.
void deleteHostRoute(const std::string& node) {
  if (::geteuid() != 0 && helperUp()) return helperPin(node, false);
  changeHostRoute(RTM_DELROUTE, node, {});
}

bool hostRoutePresent(const std::string& node, const std::string& gateway) {
  for (const auto& r : routeRows("/proc/net/route")) {
    if (r.mask == 0xFFFFFFFFu && (r.flags & routeUp) && dotted(r.dest) == node &&
        dotted(r.gateway) == gateway)
      return true;
  }
  return false;
}

void addHostRoute(const std::string& node, const std::string& gateway) {
  if (::geteuid() != 0 && helperUp()) return helperPin(node, true);
  changeHostRoute(RTM_NEWROUTE, node, gateway);
}

}  // namespace platform
