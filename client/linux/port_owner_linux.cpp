// Who listens on a local port: the kernel's socket tables against the
// descriptors of the process that should.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "../platform.h"

namespace platform {

namespace {

constexpr const char* listening = "0A";

// A local address of /proc/net/tcp or tcp6 that takes connections to
// 127.0.0.1: the IPv4 loopback or any address, plain or mapped into IPv6.
bool reaches127(const std::string& hex) {
  static const std::set<std::string> addresses = {
      "0100007F", "00000000", "00000000000000000000000000000000",
      "0000000000000000FFFF00000100007F", "0000000000000000FFFF000000000000"};
  return addresses.count(hex) != 0;
}

// The inodes of the listening sockets of one table on port.
void listeners(const char* table, uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    auto colon = local.find(':');
    if (colon == std::string::npos || state != listening || !reaches127(local.substr(0, colon)))
      continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
}

// The socket inodes among the descriptors of pid.
std::set<std::string> socketsOf(long long pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']')
      inodes.insert(link.substr(8, link.size() - 9));
  }
  closedir(d);
  return inodes;
}

}  // namespace

bool portTakenByOther(const Process& p, uint16_t port) {
  if (p.byHelper) return false;
  std::set<std::string> held;
  listeners("/proc/net/tcp", port, held);
  listeners("/proc/net/tcp6", port, held);
  if (held.empty()) return false;
  std::set<std::string> own = socketsOf(p.id);
  for (const auto& inode : held)
    if (!own.count(inode)) return true;
  return false;
}

}  // namespace platform
