// Identity and folders on Linux.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../platform.h"

namespace platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The uid that owns the socket whose local port is `local` and whose remote
// port is `remote`, from one of the kernel's TCP tables; -1 when not found.
long socketOwner(const char* table, uint16_t local, uint16_t remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits;
    long uid = -1;
    fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid;
    auto port = [](const std::string& addr) {
      auto colon = addr.rfind(':');
      return colon == std::string::npos ? -1L : std::strtol(addr.c_str() + colon + 1, nullptr, 16);
    };
    if (port(localAddr) == local && port(remoteAddr) == remote) return uid;
  }
  return -1;
}

}  // namespace

bool isElevated() {
  return geteuid() == 0;
}

std::string userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  std::string home = env("HOME");
  return home.empty() ? "" : home + "/.config";
}

bool peerIsSameUser(uint16_t localPort, uint16_t peerPort) {
  long uid = socketOwner("/proc/net/tcp", peerPort, localPort);
  if (uid < 0) uid = socketOwner("/proc/net/tcp6", peerPort, localPort);
  if (uid < 0) return false;
  if (uid == static_cast<long>(geteuid())) return true;
  // An instance restarted through pkexec runs as root on behalf of the user
  // who asked; that user's own tools still reach it.
  std::string asker = env("PKEXEC_UID");
  return !asker.empty() && std::strtol(asker.c_str(), nullptr, 10) == uid;
}

}  // namespace platform
