// The leak guard's nftables table for real, inside private network
// namespaces: what it lets out and what it drops, of this host's own traffic
// and of traffic it forwards, that a firewall reload leaves it, and that it
// goes with the process that holds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "guard.h"
#include "netns_child.h"
#include "platform.h"
#include "text.h"

namespace {

// The namespace's network: loopback; an uplink (one end of a veth pair, the
// other end watched) with the LAN 192.168.77.0/24 and fd77::/64 and both
// default routes; a stand-in for the TUN device (another veth) with
// 198.51.100.0/24. Every next hop has a fixed neighbour entry, so a packet
// let out reaches the other end at once.
std::string setUpLinks() {
  // This need not be the far end's own hardware address: a packet socket on a veth also receives
  // frames meant for other hosts.
  const std::string hop = "02:00:00:00:00:01";
  // The order matters: a link must be up and have its address before a route through it is
  // accepted. "nodad" makes the IPv6 address usable at once, without the wait for duplicate
  // address detection.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "kvup", "type", "veth", "peer", "name", "kvpeer"},
           {"ip", "link", "set", "kvpeer", "up"},
           {"ip", "link", "set", "kvup", "up"},
           {"ip", "addr", "add", "192.168.77.1/24", "dev", "kvup"},
           {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "kvup", "nodad"},
           {"ip", "neigh", "add", "192.168.77.254", "lladdr", hop, "dev", "kvup", "nud",
            "permanent"},
           {"ip", "neigh", "add", "192.168.77.5", "lladdr", hop, "dev", "kvup", "nud", "permanent"},
           {"ip", "-6", "neigh", "add", "fd77::fe", "lladdr", hop, "dev", "kvup", "nud",
            "permanent"},
           {"ip", "-6", "neigh", "add", "fd77::5", "lladdr", hop, "dev", "kvup", "nud",
            "permanent"},
           {"ip", "route", "add", "default", "via", "192.168.77.254"},
           {"ip", "-6", "route", "add", "default", "via", "fd77::fe"},
           {"ip", "link", "add", "kvtun", "type", "veth", "peer", "name", "kvtunpeer"},
           {"ip", "link", "set", "kvtunpeer", "up"},
           {"ip", "link", "set", "kvtun", "up"},
           {"ip", "addr", "add", "10.8.0.1/24", "dev", "kvtun"},
           {"ip", "neigh", "add", "10.8.0.2", "lladdr", hop, "dev", "kvtun", "nud", "permanent"},
           {"ip", "route", "add", "198.51.100.0/24", "via", "10.8.0.2"}}) {
    platform::RunResult r = platform::runHidden(argv, false);
    // Setup stops at the first command that reports an error. The "skip: " prefix travels back as
    // the whole report, where skipped() recognises it and the test is skipped instead of failed.
    if (!r.error.empty()) return "skip: " + r.error;
  }
  return "";
}

struct Probe {
  const char* name;
  int type;  // SOCK_DGRAM or SOCK_STREAM
  const char* address;
  uint16_t port;
  // True puts the mark handed to attempt() on the socket, which is how the guard tells the core's
  // own traffic from the rest.
  bool marked;
};

// A packet socket on the far end of a veth: what reached it.
struct Watch {
  // Stays -1 when the socket could not be opened or bound; attempt() and askDns() check this
  // before they trust a "not seen".
  int fd = -1;
  explicit Watch(const char* device) {
    // SOCK_DGRAM on a packet socket strips the link-layer header, so what saw() reads begins with
    // the IP header. ETH_P_ALL takes in IPv4 and IPv6 alike.
    fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(device));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Watch() {
    if (fd >= 0) close(fd);
  }
  // True when an IP packet to address and port arrives within 300 ms.
  bool saw(int family, const void* address, uint16_t port) const {
    // Packets that arrived before this call wait in the socket's queue, so two Watch objects can
    // be asked one after the other. Packets that do not match are read and thrown away, so a
    // second call on the same object will not find them.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    unsigned char b[2048];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of at most 20 ms, so the time limit is checked again even when nothing
      // arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, b, sizeof b, 0);
      // 20 bytes is the shortest IPv4 header; anything less, a failed read included, cannot be a
      // match.
      if (n < 20) continue;
      bool v4 = family == AF_INET && (b[0] >> 4) == 4;
      bool v6 = family == AF_INET6 && (b[0] >> 4) == 6;
      // The low four bits of the first IPv4 byte give the header length in 32-bit words: 0x45
      // means 5 * 4 = 20 bytes. The IPv6 header is taken as its fixed 40 bytes. The destination
      // address starts at byte 16 or 24.
      size_t header = v4 ? (b[0] & 15u) * 4 : 40;
      const unsigned char* to = v4 ? b + 16 : b + 24;
      // Asks for four bytes past the IP header, so that both port fields have really been received
      // before they are read.
      if ((!v4 && !v6) || std::memcmp(to, address, v4 ? 4 : 16) != 0 ||
          static_cast<size_t>(n) < header + 4)
        continue;
      // UDP and TCP both keep the destination port in bytes 2 and 3 of their header, high byte
      // first, so one check serves both: 0x01 0xBB is 443.
      if (((b[header + 2] << 8) | b[header + 3]) == port) return true;
    }
    return false;
  }
};

// Loopback: "out" when the send was taken; elsewhere "out" when the packet
// reached the far end of the uplink or of the TUN stand-in, "dropped" when
// it did not.
std::string attempt(const Probe& p, uint32_t mark) {
  sockaddr_storage to{};
  socklen_t len = 0;
  // Only an IPv6 address contains a colon, so the text itself chooses the family.
  bool v6 = std::strchr(p.address, ':') != nullptr;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(p.port);
    inet_pton(AF_INET6, p.address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(p.port);
    inet_pton(AF_INET, p.address, &a->sin_addr);
    len = sizeof *a;
  }
  bool loopback = std::strcmp(p.address, "127.0.0.1") == 0 || std::strcmp(p.address, "::1") == 0;
  // Opened before the send: a packet socket opened later would miss a packet that had already gone
  // through.
  Watch uplink("kvpeer"), tunnel("kvtunpeer");
  if (!loopback && (uplink.fd < 0 || tunnel.fd < 0)) return "no packet socket";
  int fd = socket(v6 ? AF_INET6 : AF_INET, p.type | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket failed";
  // The mark has to be on the socket before the first packet leaves, since the guard judges each
  // packet as it goes out.
  if (p.marked) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // For TCP the packet to look for is the SYN that connect sends. Nothing has to answer it,
  // because seeing it at the far end is enough.
  int rc = p.type == SOCK_DGRAM
               ? static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len))
               : connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  // A non-blocking connect normally ends with EINPROGRESS, which means the SYN is on its way and
  // is no error.
  int err = rc < 0 && errno != EINPROGRESS ? errno : 0;
  std::string result;
  if (loopback) {
    // Loopback traffic never crosses a veth, so the send's own result decides. EPERM is what the
    // sender gets when the output hook drops its packet.
    result = err == 0 ? "out" : err == EPERM ? "dropped" : std::string("error ") + strerror(err);
  } else {
    const void* address =
        v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr)
           : &reinterpret_cast<sockaddr_in*>(&to)->sin_addr;
    int family = v6 ? AF_INET6 : AF_INET;
    // Either way out counts. A dropped packet costs the full wait on both devices, about 600 ms,
    // which sets the pace of a whole round of probes.
    bool seen = uplink.saw(family, address, p.port) || tunnel.saw(family, address, p.port);
    result = seen ? "out" : "dropped";
  }
  close(fd);
  return result;
}

// The order is part of the contract: the expected results in the first test are matched to it by
// index, and other tests use entry 0, "far v4", as their plain example of blocked traffic.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> all = {
      {"far v4", SOCK_DGRAM, "203.0.113.9", 9, false},
      {"far v6", SOCK_DGRAM, "2001:db8::9", 9, false},
      {"far tcp", SOCK_STREAM, "203.0.113.9", 443, false},
      {"loopback", SOCK_DGRAM, "127.0.0.1", 9, false},
      {"loopback v6", SOCK_DGRAM, "::1", 9, false},
      {"tunnel", SOCK_DGRAM, "198.51.100.7", 53, false},
      {"marked far", SOCK_DGRAM, "203.0.113.9", 9, true},
      {"marked far tcp", SOCK_STREAM, "203.0.113.9", 443, true},
      {"dhcp", SOCK_DGRAM, "203.0.113.9", 67, false},
      {"lan port", SOCK_DGRAM, "192.168.77.5", 9, false},
      {"lan tcp", SOCK_STREAM, "192.168.77.5", 80, false},
      {"lan dns", SOCK_DGRAM, "192.168.77.5", 53, false},
      {"lan dns tcp", SOCK_STREAM, "192.168.77.5", 53, false},
      {"lan dns over tls", SOCK_STREAM, "192.168.77.5", 853, false},
      {"other private range dns", SOCK_DGRAM, "10.1.2.3", 53, false},
      {"marked lan dns", SOCK_DGRAM, "192.168.77.5", 53, true},
      {"lan v6 port", SOCK_DGRAM, "fd77::5", 9, false},
      {"lan v6 dns", SOCK_DGRAM, "fd77::5", 53, false},
  };
  return all;
}

std::string attemptAll(uint32_t mark) {
  std::string out;
  for (const auto& p : probes()) out += std::string(p.name) + ": " + attempt(p, mark) + "\n";
  return out;
}

bool tableListed() {
  return sh({"nft", "list", "tables"}).find(guardTable) != std::string::npos;
}

// Polls until the table is gone, at most limit; how long it took, or -1.
long long msUntilGone(std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (!tableListed())
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool skipped(const std::string& report) {
  return report.rfind("skip: ", 0) == 0;
}

// Runs the same probes with no guard, with the guard, after a flush of the whole ruleset and after
// lowering it. The body gathers everything into one text, so a single comparison shows which probe
// changed in which phase.
TEST(GuardNetns, LetsOutOnlyWhatItShouldAndSurvivesAFlush) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const uint32_t mark = 0x1234;
  std::string report = inNamespace(CLONE_NEWNET, [&] {
    if (std::string err = setUpLinks(); !err.empty()) return err;
    std::string r = "before:\n" + attemptAll(mark);
    GuardSetup setup{"kvtun", mark, ""};
    r += "raise: " + platform::raiseGuard(setup) + "\n";
    std::string listing = sh({"nft", "list", "ruleset"});
    // An nftables table with the owner flag belongs to the netlink socket that made it. The kernel
    // keeps it through another process's flush and deletes it when that socket closes; the flush
    // below and the test with a holder process both depend on this.
    bool owned = listing.find("table inet korvo_guard") != std::string::npos &&
                 listing.find("flags owner") != std::string::npos;
    r += std::string("owned table listed: ") + (owned ? "yes" : "no") + "\n";
    r += "guarded:\n" + attemptAll(mark);
    r += "flush: " + sh({"nft", "flush", "ruleset"}) + "\n";
    r += std::string("listed after the flush: ") + (tableListed() ? "yes" : "no") + "\n";
    r += "after the flush:\n" + attemptAll(mark);
    // Raised again without lowering first, now with the uplink as the tunnel device. "far v4" was
    // dropped a moment ago and must now get out, which shows that the new setup has taken the old
    // one's place.
    r += "raise again: " + platform::raiseGuard(GuardSetup{"kvup", mark, ""}) + "\n";
    r += "far v4 with the uplink as the tunnel: " + attempt(probes()[0], mark) + "\n";
    platform::lowerGuard();
    r += std::string("listed after the lower: ") + (tableListed() ? "yes" : "no") + "\n";
    r += "lowered:\n" + attemptAll(mark);
    return r;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  std::string open, guarded;
  // Without a guard every probe gets out, so the same text serves for "before" and "lowered".
  for (const auto& p : probes()) open += std::string(p.name) + ": out\n";
  // What the guard lets out, in the order of probes().
  const char* const passes[] = {"dropped", "dropped", "dropped", "out", "out", "out",
                                "out",     "out",     "out",     "out", "out", "dropped",
                                "dropped", "dropped", "dropped", "out", "out", "dropped"};
  // Pairs names and results by index: entry 11, "lan dns", is dropped, while entry 15, the same
  // address and port with the mark, gets out. A probe added to the list needs its result at the
  // same place here.
  for (size_t i = 0; i < probes().size(); ++i)
    guarded += std::string(probes()[i].name) + ": " + passes[i] + "\n";
  // Nothing after "raise: " means that raiseGuard returned no error.
  EXPECT_EQ(report, "before:\n" + open + "raise: \nowned table listed: yes\nguarded:\n" + guarded +
                        "flush: \nlisted after the flush: yes\nafter the flush:\n" + guarded +
                        "raise again: \nfar v4 with the uplink as the tunnel: out\n"
                        "listed after the lower: no\nlowered:\n" +
                        open);
}

// A second namespace behind this one, as a container or a virtual machine
// whose traffic this one forwards: 10.50.0.2 behind kvc0. It sends one
// datagram for each line "ADDRESS PORT" it is asked for, answering each.
struct Behind {
  // -1 until start() has forked; the destructor relies on it.
  pid_t pid = -1;
  // This side's pipe ends: requests are written to ask, and replies are read from answer.
  int ask = -1, answer = -1;

  std::string start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    pid = fork();
    if (pid == 0) {
      close(in[1]);
      close(out[0]);
      // serve never returns, so the child cannot run on into the parent's half of this method.
      serve(in[0], out[1]);
    }
    // The parent gives up the child's pipe ends. If it kept out[1] open, reply() would wait for
    // ever on a child that had died instead of seeing the end of the pipe.
    close(in[0]);
    close(out[1]);
    ask = in[1];
    answer = out[0];
    // "ready" comes only after the child has left for its own namespace. Moving kvc1 to that
    // process id any earlier would put the device into the namespace both still share.
    if (reply() != "ready") return "no namespace behind";
    for (const auto& argv :
         std::vector<std::vector<std::string>>{{"ip", "link", "add", "kvc0", "type", "veth", "peer",
                                                "name", "kvc1", "netns", std::to_string(pid)},
                                               {"ip", "addr", "add", "10.50.0.1/24", "dev", "kvc0"},
                                               {"ip", "link", "set", "kvc0", "up"}}) {
      if (platform::RunResult r = platform::runHidden(argv, false); !r.error.empty())
        return r.error;
    }
    // This switch belongs to the current network namespace, so only the test's own one starts to
    // forward.
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    // Asked last, because the child can set up kvc1 only once the device has been moved to it.
    return request("links") == "up" ? "" : "the namespace behind has no link";
  }
  std::string request(const std::string& line) {
    std::string text = line + "\n";
    if (write(ask, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return reply();
  }
  std::string reply() {
    // Reads up to the newline and returns the text without it. A closed pipe ends the loop too, so
    // a child that has died gives an empty reply.
    std::string line;
    char c;
    while (read(answer, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  ~Behind() {
    // The check also keeps -1, left by a missing or failed fork, away from kill, where it would
    // mean every process that may be signalled.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  [[noreturn]] static void serve(int in, int out) {
    auto say = [&](const std::string& s) { (void)!write(out, (s + "\n").data(), s.size() + 1); };
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    say("ready");
    std::string line;
    // Collects a line byte by byte and acts on it at the newline. When the asking side closes its
    // pipe end, read returns 0 and the child exits.
    for (char c; read(in, &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "links") {
        bool ok = true;
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "addr", "add", "10.50.0.2/24", "dev", "kvc1"},
                 {"ip", "link", "set", "kvc1", "up"},
                 {"ip", "route", "add", "default", "via", "10.50.0.1"}})
          ok = ok && platform::runHidden(argv, false).error.empty();
        say(ok ? "up" : "failed");
      } else {
        auto space = line.find(' ');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(line.c_str() + space + 1)));
        inet_pton(AF_INET, line.substr(0, space).c_str(), &to.sin_addr);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
        // Tells only that the request was handled, whatever sendto returned; the Watch sockets in
        // forwardAll decide whether the packet got through.
        say("sent");
      }
      line.clear();
    }
    _exit(0);
  }
};

// What the namespace behind sends is forwarded only where the guard lets it.
std::string forwardAll(Behind& behind) {
  const std::pair<const char*, uint16_t> probes[] = {
      {"203.0.113.9", 9}, {"198.51.100.7", 53}, {"192.168.77.5", 9}, {"192.168.77.5", 53}};
  std::string out;
  for (const auto& [address, port] : probes) {
    Watch uplink("kvpeer"), tunnel("kvtunpeer");
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    // Returns once the child has made its send, so the 300 ms of the first saw() are not spent
    // waiting for the child to act.
    std::string sent = behind.request(std::string(address) + " " + std::to_string(port));
    bool seen = uplink.saw(AF_INET, &a, port) || tunnel.saw(AF_INET, &a, port);
    out += std::string(address) + ":" + std::to_string(port) + " " + sent + " " +
           (seen ? "out" : "dropped") + "\n";
  }
  return out;
}

TEST(GuardNetns, ForwardedTrafficIsHeldToTheSameRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string report = inNamespace(CLONE_NEWNET, [] {
    if (std::string err = setUpLinks(); !err.empty()) return err;
    Behind behind;
    if (std::string err = behind.start(); !err.empty()) return "skip: " + err;
    std::string r = "before:\n" + forwardAll(behind);
    r += "raise: " + platform::raiseGuard(GuardSetup{"kvtun", guardMark, ""}) + "\n";
    r += "guarded:\n" + forwardAll(behind);
    platform::lowerGuard();
    return r;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  // DNS to the LAN (port 53) is dropped while port 9 on the same host passes, just as for this
  // host's own unmarked traffic.
  EXPECT_EQ(report,
            "before:\n"
            "203.0.113.9:9 sent out\n198.51.100.7:53 sent out\n"
            "192.168.77.5:9 sent out\n192.168.77.5:53 sent out\n"
            "raise: \n"
            "guarded:\n"
            "203.0.113.9:9 sent dropped\n198.51.100.7:53 sent out\n"
            "192.168.77.5:9 sent out\n192.168.77.5:53 sent dropped\n");
}

TEST(GuardNetns, RefusesAHostileDeviceName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string report = inNamespace(CLONE_NEWNET, [] {
    // Put into the ruleset text as it stands, this name would close its quotes, add an accept and
    // comment out the rest of the line. The expected "refused" without " listed" shows that no
    // table was left behind either.
    std::string err = platform::raiseGuard(GuardSetup{"x\" accept; #", guardMark, ""});
    return std::string(err.empty() ? "raised" : "refused") + (tableListed() ? " listed" : "");
  });
  if (skipped(report)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "refused");
}

// Where one DNS question goes: "tunnel" when it reached the TUN stand-in
// addressed to resolver, "uplink" when it left by the uplink as sent,
// "loopback" when a resolver on 127.0.0.53 got it, "refused" when the
// sender was told at once (so that a resolver moves on), "dropped" when
// none of these happened.
std::string askDns(int type, const char* address, bool marked, const char* resolver,
                   uint32_t mark) {
  bool v6 = std::strchr(address, ':') != nullptr;
  sockaddr_storage to{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(53);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(53);
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  int stub = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in stubAt{};
  stubAt.sin_family = AF_INET;
  stubAt.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &stubAt.sin_addr);
  bind(stub, reinterpret_cast<sockaddr*>(&stubAt), sizeof stubAt);
  Watch uplink("kvpeer"), tunnel("kvtunpeer");
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || stub < 0 || uplink.fd < 0 || tunnel.fd < 0) return "no sockets";
  if (marked) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // For UDP this sends nothing, but a connected socket is told of ICMP errors, which later show up
  // as ECONNREFUSED. For TCP it already sends the SYN that is looked for.
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  if (type == SOCK_DGRAM && rc == 0) rc = static_cast<int>(send(fd, "q", 1, 0));
  std::string result;
  in_addr resolverAt{};
  inet_pton(AF_INET, resolver, &resolverAt);
  const void* sent = v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr)
                        : &reinterpret_cast<sockaddr_in*>(&to)->sin_addr;
  if (rc < 0 && errno != EINPROGRESS) {
    // A datagram the output hook rejects fails its send at once.
    bool told = errno == ECONNREFUSED || errno == EPERM;
    result = told ? "refused" : std::string("error ") + strerror(errno);
  } else if (tunnel.saw(AF_INET, &resolverAt, 53)) {
    result = "tunnel";
  } else if (uplink.saw(v6 ? AF_INET6 : AF_INET, sent, 53)) {
    result = "uplink";
  } else {
    char b[16];
    // Both saw() calls have waited their 300 ms by now, so a refusal or a datagram to the stub has
    // had time to arrive and polling without a wait is enough.
    pollfd p{fd, POLLOUT | POLLIN, 0};
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    poll(&p, 1, 0);
    // Reading SO_ERROR also clears it, so the value is kept and tested first; the recv then
    // catches a refusal that shows only on reading.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr == ECONNREFUSED || (recv(fd, b, sizeof b, 0) < 0 && errno == ECONNREFUSED))
      result = "refused";
    else
      result = recv(stub, b, sizeof b, 0) > 0 ? "loopback" : "dropped";
  }
  close(fd);
  close(stub);
  return result;
}

// The guard sends every DNS question that is not the core's own into the
// tunnel, whatever resolver it was meant for, and refuses IPv6 ones at once.
TEST(GuardNetns, SendsTheSystemsDnsQuestionsThroughTheTunnel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const uint32_t mark = 0x1234;
  const char* const resolver = "198.51.100.53";  // routed through the TUN stand-in
  struct Case {
    const char* name;
    int type;
    const char* address;
    bool marked;
    // The expected answer while the guard is up; open is the one after it has been lowered.
    const char* guarded;
    const char* open;
  };
  const Case cases[] = {
      {"lan resolver", SOCK_DGRAM, "192.168.77.5", false, "tunnel", "uplink"},
      {"lan resolver tcp", SOCK_STREAM, "192.168.77.5", false, "tunnel", "uplink"},
      {"far resolver", SOCK_DGRAM, "203.0.113.9", false, "tunnel", "uplink"},
      {"other private range", SOCK_DGRAM, "10.1.2.3", false, "tunnel", "uplink"},
      {"the core's own", SOCK_DGRAM, "192.168.77.5", true, "uplink", "uplink"},
      {"local stub", SOCK_DGRAM, "127.0.0.53", false, "loopback", "loopback"},
      {"lan v6 resolver", SOCK_DGRAM, "fd77::5", false, "refused", "uplink"},
      {"lan v6 resolver tcp", SOCK_STREAM, "fd77::5", false, "refused", "uplink"},
  };
  std::string report = inNamespace(CLONE_NEWNET, [&] {
    if (std::string err = setUpLinks(); !err.empty()) return err;
    GuardSetup setup{"kvtun", mark, ""};
    setup.dns = resolver;
    std::string r = "raise: " + platform::raiseGuard(setup) + "\n";
    for (const auto& c : cases)
      r += std::string(c.name) + ": " + askDns(c.type, c.address, c.marked, resolver, mark) + "\n";
    platform::lowerGuard();
    // The same questions again: with the guard lowered, those that were redirected or refused must
    // leave by the uplink as sent.
    for (const auto& c : cases)
      r += std::string(c.name) + " after: " + askDns(c.type, c.address, c.marked, resolver, mark) +
           "\n";
    return r;
  });
  if (skipped(report)) GTEST_SKIP() << report;
  std::string want = "raise: \n";
  for (const auto& c : cases) want += std::string(c.name) + ": " + c.guarded + "\n";
  for (const auto& c : cases) want += std::string(c.name) + " after: " + c.open + "\n";
  EXPECT_EQ(report, want);
}

TEST(GuardNetns, RefusesAResolverThatIsNotOneIPv4Host) {
  // In turn: nothing, an address with more rule text behind it, an IPv6 address, the broadcast
  // address and an address one part short. guardRuleset only builds text, so this test needs
  // neither root nor a namespace.
  for (const char* dns : {"", "1.1.1.1; accept", "::1", "255.255.255.255", "1.1.1"}) {
    GuardSetup setup;
    setup.dns = dns;
    std::string err;
    // A refusal must give both an empty ruleset and a message, so that there is no partly built
    // text to load.
    EXPECT_EQ(guardRuleset(setup, err), "") << dns;
    EXPECT_NE(err, "") << dns;
  }
}

// A holder raises the guard and waits; its end, however it comes, takes the
// table along within moments.
TEST(GuardNetns, GoesWithTheProcessThatHoldsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  struct Case {
    const char* name;
    int signal;  // 0: the holder exits by itself
  };
  for (const Case& c : {Case{"exit", 0}, Case{"kill -9", SIGKILL}, Case{"kill", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    std::string report = inNamespace(CLONE_NEWNET, [&] {
      if (std::string err = setUpLinks(); !err.empty()) return err;
      // Two pipes keep the processes in step: the holder reports on ready whether the guard is up,
      // and then waits on stop for the test to let it go.
      int ready[2], stop[2];
      if (pipe(ready) != 0 || pipe(stop) != 0) return std::string("pipe failed");
      pid_t holder = fork();
      if (holder == 0) {
        close(ready[0]);
        // The holder drops its own copy of the writing end; with it open, its read on stop would
        // never see the pipe close.
        close(stop[1]);
        std::string err = platform::raiseGuard(GuardSetup{"kvtun", guardMark, ""});
        (void)!write(ready[1], err.empty() ? "+" : "-", 1);
        char b;
        (void)!read(stop[0], &b, 1);
        // _exit runs no destructors and lowerGuard is not called, so the table has to go through
        // the kernel's clean-up alone.
        _exit(0);
      }
      close(ready[1]);
      close(stop[0]);
      // Stays 0 when the holder dies before it reports, which then reads as "raised: no".
      char up = 0;
      (void)!read(ready[0], &up, 1);
      std::string r = std::string("raised: ") + (up == '+' ? "yes" : "no") + "\n";
      // Entry 0 is not marked, so the mark given here has no effect.
      r += "holder's table blocks: " + attempt(probes()[0], 0) + "\n";
      // A signal ends the holder from outside. With 0, closing stop[1] makes its read return, and
      // it exits by itself.
      if (c.signal)
        kill(holder, c.signal);
      else
        close(stop[1]);
      // Waits for the holder's end first, so the 2 s count from its death; the table is polled for
      // because its removal may come slightly later.
      waitpid(holder, nullptr, 0);
      long long ms = msUntilGone(std::chrono::seconds(2));
      r += std::string("gone within 2 s: ") + (ms >= 0 ? "yes" : "no") + "\n";
      r += "far v4 after: " + attempt(probes()[0], 0) + "\n";
      return r;
    });
    if (skipped(report)) GTEST_SKIP() << report;
    EXPECT_EQ(report,
              "raised: yes\nholder's table blocks: dropped\ngone within 2 s: yes\n"
              "far v4 after: out\n");
  }
}

}  // namespace
