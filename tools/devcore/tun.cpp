/*
 * Creates a TUN interface, configures it and then answers the packets that arrive on it. openTun
 * attaches a descriptor to the named device and passes a short-lived datagram socket to configure,
 * which sets MTU, address, flags and routes by ioctl. The descriptor then goes to drainTun, which
 * loops over poll, reads one packet at a time, lets TunPackets decide on the replies and logs
 * changed counts.
 */
#include "tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net.h"
#include "tun_packets.h"

namespace {

// "a.b.c.d/len" as address and mask; false for anything else (IPv6 among it).
bool parseIPv4Prefix(const std::string& text, in_addr& address, in_addr& mask) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string len = text.substr(slash + 1);
  // At most two digits reach stoi, so it cannot overflow; 33 to 99 are turned away by the range
  // check below.
  if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int bits = std::stoi(len);
  if (bits > 32 || inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return false;
  // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined. For /24 the
  // shift is 8, which gives 255.255.255.0.
  mask.s_addr = htonl(bits == 0 ? 0 : ~0u << (32 - bits));
  return true;
}

sockaddr ipv4(const in_addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sockaddr out{};
  std::memcpy(&out, &sa, sizeof sa);
  return out;
}

// Reads errno, so call it straight after the step that failed, before another call can change it.
std::string failed(const char* step, const std::string& what) {
  return std::string(step) + " " + what + ": " + std::strerror(errno);
}

std::string configure(int sock, const TunSettings& s) {
  // The MTU, address, netmask and flags share one union inside ifreq, so each is written just
  // before its own ioctl; the name lies outside it and carries over. Zeroing keeps the name
  // terminated after strncpy.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = s.mtu;
  if (ioctl(sock, SIOCSIFMTU, &ifr) != 0) return failed("mtu", s.name);
  for (const auto& text : s.addresses) {
    in_addr address{}, mask{};
    if (!parseIPv4Prefix(text, address, mask)) {
      logLine("devcore: tun: address " + text + " left out (IPv4 only)");
      continue;
    }
    ifr.ifr_addr = ipv4(address);
    if (ioctl(sock, SIOCSIFADDR, &ifr) != 0) return failed("address", text);
    // The mask has to follow the address, since setting an address makes the kernel pick a mask
    // itself.
    ifr.ifr_netmask = ipv4(mask);
    if (ioctl(sock, SIOCSIFNETMASK, &ifr) != 0) return failed("netmask", text);
    break;  // one address: the ioctls set the device's first
  }
  // Reads the current flags first, so that bringing the device up keeps those already set.
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return failed("flags", s.name);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return failed("up", s.name);
  // Routes come after the device is up: the kernel refuses a route through an interface that is
  // down.
  for (const auto& text : s.routes) {
    in_addr dest{}, mask{};
    if (!parseIPv4Prefix(text, dest, mask)) {
      logLine("devcore: tun: route " + text + " left out (IPv4 only)");
      continue;
    }
    rtentry rt{};
    rt.rt_dst = ipv4(dest);
    rt.rt_genmask = ipv4(mask);
    rt.rt_flags = RTF_UP;
    // rt_dev wants a writable char pointer, so it points at a copy that outlives the ioctl.
    std::string dev = s.name;
    rt.rt_dev = dev.data();
    if (ioctl(sock, SIOCADDRT, &rt) != 0) return failed("route", text);
  }
  return "";
}

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  // Rounds up so that poll does not wake just before the deadline: 250.7 ms left is cut to 250 and
  // returned as 251. Less than a millisecond, or a time already past, gives 0.
  return ms > 0 ? static_cast<int>(ms) + 1 : 0;
}

// Reads one packet and writes back what answers it; false once the device
// cannot be read.
bool serveOne(int fd, TunPackets& packets) {
  // Larger than the biggest IPv4 packet (65535 bytes), as one read returns one packet and would
  // cut off what does not fit.
  uint8_t packet[65536];
  ssize_t n = read(fd, packet, sizeof packet);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  for (const std::string& reply : packets.handle(packet, static_cast<size_t>(n)))
    if (write(fd, reply.data(), reply.size()) < 0)
      logLine("devcore: tun: write: " + std::string(std::strerror(errno)));
  return true;
}

}  // namespace

std::string openTun(const TunSettings& s, int& fd) {
  if (s.name.empty() || s.name.size() >= IFNAMSIZ || s.name.find('/') != std::string::npos)
    return "bad device name " + s.name;
  fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return failed("open", "/dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI leaves out the 4-byte prefix, so each read starts at the IP header, where the parser
  // expects it.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
  std::string err;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0)
    err = failed("create", s.name);
  else if (sock < 0)
    err = failed("socket", "for the device");
  else
    err = configure(sock, s);
  if (sock >= 0) close(sock);
  if (!err.empty()) {
    close(fd);
    fd = -1;
  }
  return err;
}

void drainTun(int fd, const std::string& name, int mtu) {
  TunPackets packets(mtu);
  TunCounts logged;
  // Starting a second in the past lets the first change of the counts be logged at once.
  auto last = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // With nothing new to log it waits without limit. Otherwise it wakes when the second is over,
    // so the last counts of a burst are logged even if no further packet comes.
    int ready =
        poll(&p, 1, packets.counts() != logged ? msUntil(last + std::chrono::seconds(1)) : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && !serveOne(fd, packets)) return;
    if (packets.counts() != logged && Clock::now() - last >= std::chrono::seconds(1)) {
      logged = packets.counts();
      last = Clock::now();
      logLine("devcore: tun " + name + ": " + std::to_string(logged.answers) + " dns answers, " +
              std::to_string(logged.dropped) + " packets dropped");
    }
  }
}
