// Identity and folders on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../platform.h"
#include "wide_windows.h"

namespace platform {

namespace {

// The user SID of a token, copied out; empty when it cannot be read.
std::vector<char> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD sidSize = GetLengthSid(user->User.Sid);
  std::vector<char> sid(sidSize);
  if (!CopySid(sidSize, sid.data(), user->User.Sid)) return {};
  return sid;
}

std::vector<char> processUser(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  HANDLE token = nullptr;
  std::vector<char> sid;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = tokenUser(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  return sid;
}

template <typename Table>
std::unique_ptr<char[]> tcpTable(ULONG family) {
  std::unique_ptr<char[]> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read.
  for (int tries = 0; rc == ERROR_INSUFFICIENT_BUFFER && tries < 4; tries++) {
    buf = std::make_unique<char[]>(size < sizeof(Table) ? sizeof(Table) : size);
    rc = GetExtendedTcpTable(buf.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  return rc == NO_ERROR ? std::move(buf) : nullptr;
}

uint16_t port(DWORD field) {
  return ntohs(static_cast<u_short>(field));
}

// The process that owns the TCP socket whose local end is from/fromPort and
// whose remote end is to/toPort; 0 when no row matches.
DWORD socketOwner(const std::string& from, uint16_t fromPort, const std::string& to,
                  uint16_t toPort) {
  in_addr a4{}, b4{};
  if (inet_pton(AF_INET, from.c_str(), &a4) == 1 && inet_pton(AF_INET, to.c_str(), &b4) == 1) {
    auto buf = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!buf) return 0;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.get());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& r = t->table[i];
      if (r.dwLocalAddr == a4.s_addr && port(r.dwLocalPort) == fromPort &&
          r.dwRemoteAddr == b4.s_addr && port(r.dwRemotePort) == toPort)
        return r.dwOwningPid;
    }
    return 0;
  }
  in6_addr a6{}, b6{};
  if (inet_pton(AF_INET6, from.c_str(), &a6) != 1 || inet_pton(AF_INET6, to.c_str(), &b6) != 1)
    return 0;
  auto buf = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!buf) return 0;
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.get());
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    const auto& r = t->table[i];
    if (memcmp(r.ucLocalAddr, &a6, 16) == 0 && port(r.dwLocalPort) == fromPort &&
        memcmp(r.ucRemoteAddr, &b6, 16) == 0 && port(r.dwRemotePort) == toPort)
      return r.dwOwningPid;
  }
  return 0;
}

}  // namespace

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// The roaming application-data folder through the known-folder API, then the
// AppData and USERPROFILE variables.
std::string userConfigDir() {
  PWSTR path = nullptr;
  std::wstring dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &path)))
    dir = path;
  CoTaskMemFree(path);
  if (dir.empty()) dir = environmentValue(L"AppData");
  if (dir.empty()) dir = environmentValue(L"USERPROFILE");
  return narrow(dir);
}

bool peerIsSameUser(const std::string& localAddress, uint16_t localPort,
                    const std::string& peerAddress, uint16_t peerPort) {
  // The peer's socket: its local end is the peer's address, its remote end ours.
  DWORD pid = socketOwner(peerAddress, peerPort, localAddress, localPort);
  if (pid == 0) return false;
  std::vector<char> peer = processUser(pid);
  HANDLE token = nullptr;
  if (peer.empty() || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<char> self = tokenUser(token);
  CloseHandle(token);
  return !self.empty() && EqualSid(peer.data(), self.data());
}

}  // namespace platform
