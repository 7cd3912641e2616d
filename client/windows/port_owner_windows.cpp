// Who listens on a local port: IP Helper's TCP listener tables with their
// owning processes.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "../platform.h"

namespace platform {

namespace {

// The listener table of one family, or empty when it cannot be read.
std::vector<char> listenerTable(ULONG family) {
  std::vector<char> table;
  DWORD size = 0;
  for (int tries = 0; tries < 4; ++tries) {
    DWORD rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    table.resize(size);
  }
  return {};
}

bool otherOnV4(DWORD pid, uint16_t port) {
  std::vector<char> raw = listenerTable(AF_INET);
  if (raw.empty()) return false;
  auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = t->table[i];
    bool reaches = r.dwLocalAddr == htonl(INADDR_LOOPBACK) || r.dwLocalAddr == htonl(INADDR_ANY);
    if (reaches && ntohs(static_cast<u_short>(r.dwLocalPort)) == port && r.dwOwningPid != pid)
      return true;
  }
  return false;
}

bool otherOnV6(DWORD pid, uint16_t port) {
  std::vector<char> raw = listenerTable(AF_INET6);
  if (raw.empty()) return false;
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw.data());
  static const UCHAR any[16] = {};
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
    // A dual-stack socket on the any address takes IPv4 connections too.
    bool reaches = std::memcmp(r.ucLocalAddr, any, sizeof any) == 0;
    if (reaches && ntohs(static_cast<u_short>(r.dwLocalPort)) == port && r.dwOwningPid != pid)
      return true;
  }
  return false;
}

}  // namespace

bool portTakenByOther(const Process& p, uint16_t port) {
  DWORD pid = static_cast<DWORD>(p.id);
  return otherOnV4(pid, port) || otherOnV6(pid, port);
}

}  // namespace platform
