// Restarting with administrator rights on Windows: the "runas" verb shows the
// elevation prompt and returns once the copy has been created.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

#include "../platform.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// The working folder, or an empty string when it cannot be had.
std::wstring workingFolder() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return L"";
  std::wstring buf(size, L'\0');
  DWORD n = GetCurrentDirectoryW(size, buf.data());
  if (n == 0 || n >= size) return L"";
  buf.resize(n);
  return buf;
}

}  // namespace

// The elevated copy runs as the same user, so it finds the same data folder.
std::string startElevatedCopy(const std::string&) {
  std::wstring exe = executablePath();
  if (exe.empty()) return systemMessage(GetLastError());
  std::wstring dir = workingFolder();
  HINSTANCE h = ShellExecuteW(nullptr, L"runas", exe.c_str(), nullptr, dir.c_str(), 1);
  if (reinterpret_cast<INT_PTR>(h) <= 32) return systemMessage(GetLastError());
  return "";
}

// The elevated copy runs as the same Windows user; its files are already theirs.
void giveToUser(const std::string&, long long) {}

// Nothing starts a Windows copy with the internal argument.
std::string adoptUserDataFolder(const std::string&) {
  return "not supported on Windows";
}

}  // namespace platform
