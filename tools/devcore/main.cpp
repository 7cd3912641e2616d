// devcore: a small stand-in for the proxy core, run as "devcore run -c config.json".
// It serves the SOCKS5 and HTTP inbounds of config.json and sends traffic for
// loopback destinations from the node address, so an address echo sees the
// node through it. Run as root, a TUN inbound gets a real device that answers
// DNS (tun.h), outgoing sockets carry the configured mark, and names the
// routing sends to the direct outbound are reached wherever they resolve (such
// a devcore only ever runs in a test's own network namespace: its routes would
// take the machine's traffic). Fault modes (the first user's email
// "devcoreFault:NAME", which both rewrites keep) let tests reach the client's
// error paths:
//   nolisten  never listens
//   exitfast  exits once the first connection reaches the SOCKS inbound
//   notun     exits without listening when config.json has a TUN inbound
//   nodevice  makes no device for a TUN inbound and serves the others as usual
//   slow      listens only after 3 s
//   sameexit  traffic leaves from the machine's own address, not the node's
//   deaf      accepts connections on both inbounds and closes them at once
//   dies      listens after 3 s; the first core on a configuration exits 5 s
//             later (a marker file beside config.json remembers it)
//   diesalways  every core exits 5 s after it listens
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "httpproxy.h"
#include "net.h"
#include "socks.h"
#include "tun.h"

namespace {

using Serve = void (*)(int, const std::string&);

struct Served {
  int fd = -1;
  Serve serve = nullptr;
};

int usage() {
  logLine("usage: devcore run -c config.json");
  return 2;
}

std::string configPath(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) return "";
  for (int i = 2; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-c" || flag == "-config" || flag == "--config") return argv[i + 1];
  }
  return "";
}

void acceptLoop(Served s, std::string source, bool deaf) {
  for (;;) {
    int client = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (deaf) {
      close(client);
      continue;
    }
    std::thread(s.serve, client, source).detach();
  }
}

// Waits (at most 10 s) for the first connection, normally the client's check
// that the port is open, then lets the process end.
void exitAfterFirstConnection(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) > 0) {
    int client = accept(fd, nullptr, nullptr);
    if (client >= 0) close(client);
  }
  logLine("devcore: exiting (fault exitfast)");
}

// Whether this core is to die a while after it listens: every one for
// "diesalways", the first on this configuration's folder for "dies".
bool dyingCore(const std::string& fault, const std::string& configPath) {
  if (fault == "diesalways") return true;
  if (fault != "dies") return false;
  auto slash = configPath.rfind('/');
  std::string marker =
      (slash == std::string::npos ? std::string(".") : configPath.substr(0, slash)) +
      "/devcore-died";
  if (std::ifstream(marker)) return false;
  std::ofstream(marker) << "died once\n";
  return true;
}

[[noreturn]] void dieLater(const std::string& fault) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  logLine("devcore: exiting (fault " + fault + ")");
  _exit(1);
}

bool openInbound(const Inbound& in, const char* name, Serve serve, std::vector<Served>& out) {
  if (in.port == 0) return true;
  std::string err;
  int fd = listenOn(in.listen, in.port, err);
  if (fd < 0) {
    logLine("devcore: " + std::string(name) + " inbound: " + err);
    return false;
  }
  logLine("devcore: " + std::string(name) + " inbound on " + in.listen + ":" +
          std::to_string(in.port));
  out.push_back({fd, serve});
  return true;
}

// As root the TUN inbound gets a real device, which answers DNS and nothing
// else.
bool startTun(const TunSettings& settings) {
  int fd = -1;
  std::string err = openTun(settings, fd);
  if (!err.empty()) {
    logLine("devcore: failed to create TUN device: " + err);
    return false;
  }
  logLine("devcore: tun device " + settings.name +
          " up; DNS to port 53 is answered, the rest counted and dropped");
  std::thread(drainTun, fd, settings.name, settings.mtu).detach();
  return true;
}

int run(const CoreConfig& cfg, const std::string& configPath) {
  const std::string& fault = cfg.fault;
  logLine("devcore: node " + (cfg.node.empty() ? std::string("(none)") : cfg.node) +
          (fault.empty() ? "" : ", fault " + fault));
  if (fault == "nolisten") {
    logLine("devcore: not listening (fault nolisten)");
    for (;;) pause();
  }
  if (fault == "notun" && cfg.tun) {
    logLine("devcore: failed to create TUN device: operation not permitted (fault notun)");
    return 1;
  }
  // nodevice: the TUN inbound fails without a word, as if accepted.
  bool realTun = cfg.tun && geteuid() == 0 && fault != "nodevice";
  // The direct outbound leaves by the device that had the default route
  // before the TUN device's own routes came.
  if (realTun) allowDirect(cfg.directDomains, defaultRouteDevice());
  if (realTun && !startTun(cfg.tunSettings)) return 1;
  if (geteuid() == 0 && cfg.mark != 0) markOutgoing(cfg.mark);
  if (fault == "slow" || fault == "dies") std::this_thread::sleep_for(std::chrono::seconds(3));
  bool dying = dyingCore(fault, configPath);
  std::vector<Served> inbounds;
  if (!openInbound(cfg.socks, "socks", serveSocks, inbounds) ||
      !openInbound(cfg.http, "http", serveHttpProxy, inbounds)) {
    return 1;
  }
  if (inbounds.empty()) {
    logLine("devcore: no SOCKS or HTTP inbound to serve");
    return 1;
  }
  if (cfg.tun && !realTun)
    logLine("devcore: tun inbound accepted; traffic is served on the local inbounds");
  if (fault == "exitfast") {
    exitAfterFirstConnection(inbounds.front().fd);
    return 1;
  }
  std::string source = fault == "sameexit" ? "" : loopbackSource(cfg.node);
  if (source.empty()) logLine("devcore: outgoing traffic leaves from the default address");
  std::vector<std::thread> loops;
  for (const auto& s : inbounds) loops.emplace_back(acceptLoop, s, source, fault == "deaf");
  if (dying) dieLater(fault);
  for (auto& t : loops) t.join();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = configPath(argc, argv);
  if (path.empty()) return usage();
  CoreConfig cfg;
  std::string err = readCoreConfig(path, cfg);
  if (!err.empty()) {
    logLine("devcore: " + err);
    return 1;
  }
  return run(cfg, path);
}
