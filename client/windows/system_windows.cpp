// Identity and folders on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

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

// The process that owns the IPv4 TCP socket from 127.0.0.1:from to
// 127.0.0.1:to, or 0 when the table has no such row.
DWORD loopbackSocketOwner(uint16_t from, uint16_t to) {
  std::unique_ptr<char[]> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read.
  for (int tries = 0; rc == ERROR_INSUFFICIENT_BUFFER && tries < 4; tries++) {
    buf = std::make_unique<char[]>(size);
    rc = GetExtendedTcpTable(buf.get(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.get());
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == from &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == to)
      return row.dwOwningPid;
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

bool peerIsSameUser(uint16_t localPort, uint16_t peerPort) {
  DWORD pid = loopbackSocketOwner(peerPort, localPort);
  if (pid == 0) return false;
  std::vector<char> peer = processUser(pid);
  HANDLE token = nullptr;
  if (peer.empty() || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<char> self = tokenUser(token);
  CloseHandle(token);
  return !self.empty() && EqualSid(peer.data(), self.data());
}

}  // namespace platform
