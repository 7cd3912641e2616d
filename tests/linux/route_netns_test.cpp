// The Linux default-route probe over kernel-shaped files, and the real probe
// and node route inside a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "filewrite.h"
#include "linux/route_linux.h"
#include "netns_child.h"
#include "platform.h"
#include "route.h"
#include "test_support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;

// Written out by the test as the files operstate and flags; hardware becomes a device folder
// beside them, the mark that sysfs gives a network interface backed by a real device.
struct Iface {
  std::string operstate;
  std::string flags;
  bool hardware;
};

// The expected line reads interface|gateway#digit, or #0 alone when no route is picked. In these
// cases the digit is 1 where a working hardware interface is picked while another default route
// exists, whichever of the two has the lower metric.
struct ProbeCase {
  std::string name;
  std::vector<std::string> routes;  // rows of /proc/net/route after the header
  std::map<std::string, Iface> ifaces;
  std::string line;
};

const char* const header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";

// A row of the table: addresses as the kernel prints them on this machine.
std::string row(const std::string& iface, const std::string& dest, const std::string& gw,
                int metric, const std::string& mask, const std::string& flags = "0003") {
  // The order must match the header's columns; RefCnt, Use, MTU, Window and IRTT are zeros. In the
  // flags, bit 1 means the route is up and bit 2 that it has a gateway, so 0003 is a usable
  // gateway route, 0001 has no gateway and 0002 is not up.
  return iface + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + std::to_string(metric) +
         "\t" + mask + "\t0\t0\t0";
}

// The lowest bit of flags is the administrative up bit: 0x1003 has it, 0x1002 does not.
const Iface wired{"up", "0x1003", true};
const Iface wiredDown{"down", "0x1002", true};
const Iface tunnel{"unknown", "0x1091", false};

// The kernel prints an address as one native hex word, so on a little-endian machine the bytes
// read from the end: 01 0A A8 C0 gives C0=192, A8=168, 0A=10, 01=1. The expected addresses hold
// only for that byte order.
TEST(ProbeLine, Table) {
  // 010AA8C0 is 192.168.10.1, 0101000A is 10.0.1.1, 02AA0A0A is 10.10.170.2.
  const std::vector<ProbeCase> cases = {
      {"one wired interface",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000")},
       {{"eth0", wired}},
       "eth0|192.168.10.1#0"},
      {"no default route",
       {row("eth0", "000AA8C0", "00000000", 0, "00FFFFFF", "0001")},
       {{"eth0", wired}},
       "#0"},
      {"empty table", {}, {}, "#0"},
      {"default route without gateway",
       {row("tun0", "00000000", "00000000", 0, "00000000", "0001")},
       {{"tun0", tunnel}},
       "#0"},
      {"only a tunnel holds the default route",
       {row("tun0", "00000000", "02AA0A0A", 0, "00000000")},
       {{"tun0", tunnel}},
       "tun0|10.10.170.2#0"},
      {"another VPN ahead of the wired interface",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000"),
        row("tun0", "00000000", "02AA0A0A", 5, "00000000")},
       {{"eth0", wired}, {"tun0", tunnel}},
       "eth0|192.168.10.1#1"},
      {"a second default route behind the wired one",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000"),
        row("tun0", "00000000", "02AA0A0A", 500, "00000000")},
       {{"eth0", wired}, {"tun0", tunnel}},
       "eth0|192.168.10.1#1"},
      {"wired interface down: the lowest metric is picked",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000"),
        row("tun0", "00000000", "02AA0A0A", 500, "00000000")},
       {{"eth0", wiredDown}, {"tun0", tunnel}},
       "eth0|192.168.10.1#0"},
      {"two wired interfaces, lower metric picked",
       {row("eth0", "00000000", "010AA8C0", 600, "00000000"),
        row("wlan0", "00000000", "0101000A", 100, "00000000")},
       {{"eth0", wired}, {"wlan0", wired}},
       "wlan0|10.0.1.1#1"},
      {"interface missing from the device folder",
       {row("eth9", "00000000", "010AA8C0", 0, "00000000")},
       {},
       "eth9|192.168.10.1#0"},
      {"unreachable route without an interface",
       {row("*", "00000000", "010AA8C0", 0, "00000000")},
       {},
       "#0"},
      {"a name that is not an interface is not looked up",
       {row("..", "00000000", "010AA8C0", 0, "00000000"),
        row("eth0", "00000000", "0101000A", 10, "00000000")},
       {{"eth0", wired}},
       "eth0|10.0.1.1#1"},
      {"rows that do not parse are skipped",
       {"garbage", "eth0\tzz\t010AA8C0\t0003\t0\t0\t0\t00000000",
        row("eth0", "00000000", "1010AA8C0", 0, "00000000"),
        row("eth0", "00000000", "010AA8C0", 7, "00000000")},
       {{"eth0", wired}},
       "eth0|192.168.10.1#0"},
      {"route marked down is not a default route",
       {row("eth0", "00000000", "010AA8C0", 0, "00000000", "0002")},
       {{"eth0", wired}},
       "#0"},
      {"operational state unknown, administratively up",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000"),
        row("tun0", "00000000", "02AA0A0A", 5, "00000000")},
       {{"eth0", {"unknown", "0x1003", true}}, {"tun0", tunnel}},
       "eth0|192.168.10.1#1"},
      {"operational state unknown, administratively down",
       {row("eth0", "00000000", "010AA8C0", 100, "00000000"),
        row("tun0", "00000000", "02AA0A0A", 5, "00000000")},
       {{"eth0", {"unknown", "0x1002", true}}, {"tun0", tunnel}},
       "tun0|10.10.170.2#0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so no interface of an earlier case can influence a later one.
    TempDir dir;
    std::string table = std::string(header) + "\n";
    for (const auto& r : c.routes) table += r + "\n";
    ASSERT_EQ(writeFile(dir.path + "/route", table, 0644), "");
    fs::create_directories(dir.path + "/net");
    // An interface named in a route but absent from this map gets no folder at all, which is how
    // the eth9 case is made.
    for (const auto& [name, iface] : c.ifaces) {
      fs::path d = fs::path(dir.path) / "net" / name;
      fs::create_directories(d);
      ASSERT_EQ(writeFile((d / "operstate").string(), iface.operstate + "\n", 0644), "");
      ASSERT_EQ(writeFile((d / "flags").string(), iface.flags + "\n", 0644), "");
      if (iface.hardware) fs::create_directories(d / "device");
    }
    EXPECT_EQ(platform::probeLine(dir.path + "/route", dir.path + "/net"), c.line);
  }
}

// A table that cannot be read gives the same answer as an empty one.
TEST(ProbeLine, MissingTableGivesNoRoute) {
  EXPECT_EQ(platform::probeLine("/nonexistent/route", "/nonexistent/net"), "#0");
}

// ---- inside a private network namespace ------------------------------------

// Runs in a forked child that has its own network and mount namespaces, so
// nothing here reaches the machine's routing table. Each observation is one
// line of the report.
std::string insideNamespace() {
  // sysfs shows the devices of the namespace that mounts it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
    return "skip: mount sysfs: " + std::string(strerror(errno));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"},
           {"ip", "link", "set", "kv1", "up"},
           {"ip", "link", "set", "kv0", "up"},
           {"ip", "addr", "add", "10.77.0.2/24", "dev", "kv0"},
           {"ip", "route", "add", "default", "via", "10.77.0.1"}}) {
    platform::RunResult r = platform::runHidden(argv, false);
    // The "skip: " prefix is what the test looks for, so a machine without a working ip command or
    // veth support skips instead of failing.
    if (!r.error.empty()) return "skip: " + r.error;
  }
  std::string report;
  RouteProbe p = physicalRoute();
  report +=
      "probe " + p.alias + " " + p.gateway + " " + (p.otherVPN ? "1" : "0") + " " + p.error + "\n";
  const std::string node = "203.0.113.9";
  // A gateway text that a shell would split reaches ip as one argument.
  std::string marker = "/tmp/korvo-netns-" + std::to_string(getpid());
  // A shell would run the part after the semicolon and create the marker file. Passed whole, the
  // text is no valid gateway, so the report must show neither a route nor the file.
  pinNodeRoute(node, p.gateway + "; touch " + marker);
  report += "hostile " + sh({"ip", "route", "show", node + "/32"}) +
            (fileExists(marker) ? "ran a shell" : "") + "\n";
  // Cleans up after a run in which the marker did appear.
  std::remove(marker.c_str());
  pinNodeRoute(node, p.gateway);
  report += "pinned " + sh({"ip", "route", "show", node + "/32"}) + "\n";
  pinNodeRoute(node, "10.77.0.3");
  report += "again " + sh({"ip", "route", "show", node + "/32"}) + "\n";
  unpinNodeRoute(node);
  report += "unpinned " + sh({"ip", "route", "show", node + "/32"}) + "\n";
  // Nothing is pinned any more, so this second call checks that unpinning twice leaves the table
  // as it was.
  unpinNodeRoute(node);
  report += "twice " + sh({"ip", "route", "show", node + "/32"}) + "\n";
  return report;
}

TEST(RouteNetns, ProbePinRepinUnpin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The new network namespace isolates routes and links; the new mount namespace keeps the sysfs
  // mount away from the machine's own /sys.
  std::string report = inNamespace(CLONE_NEWNET | CLONE_NEWNS, insideNamespace);
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  // The first line ends in a space because the error text after the digit is empty.
  EXPECT_EQ(report,
            "probe kv0 10.77.0.1 0 \n"
            "hostile \n"
            "pinned 203.0.113.9 via 10.77.0.1 dev kv0 metric 1\n"
            "again 203.0.113.9 via 10.77.0.3 dev kv0 metric 1\n"
            "unpinned \n"
            "twice \n");
}

}  // namespace
