// Restarting with administrator rights on Windows: the "runas" verb shows the
// elevation prompt and returns once the copy has been created. The prompt
// also takes another account's credentials; the copy is told who asked and
// refuses to run as anyone else, whose registry, data folder and keys it
// would otherwise use.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "../platform.h"
#include "../startargs.h"
#include "installed_windows.h"
#include "message_windows.h"
#include "notice_windows.h"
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

// The user this process runs as, from its token: the TOKEN_USER buffer, empty
// when it cannot be read.
std::vector<char> tokenUser() {
  std::vector<char> buf;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buf;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buf.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) buf.clear();
  CloseHandle(token);
  return buf;
}

PSID userSid(std::vector<char>& user) {
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

std::wstring ownSidText() {
  std::vector<char> user = tokenUser();
  wchar_t* text = nullptr;
  if (!userSid(user) || !ConvertSidToStringSidW(userSid(user), &text)) return L"";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

bool isOwnSid(const std::string& sidText) {
  PSID given = nullptr;
  if (!ConvertStringSidToSidW(widen(sidText).c_str(), &given)) return false;
  std::vector<char> user = tokenUser();
  bool same = userSid(user) && EqualSid(given, userSid(user));
  LocalFree(given);
  return same;
}

// Shell execution may hand the work to COM objects of the shell, which need
// the calling thread initialised for COM; the thread's own apartment, if it
// has one already, is kept.
struct ComForShell {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComForShell() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

std::string startElevatedCopy(const std::string&) {
  std::wstring exe = executablePath();
  if (exe.empty()) return systemMessage(GetLastError());
  // A copy that would refuse to run elevated is not started at all.
  if (std::string problem = installedCopyProblem(); !problem.empty()) return problem;
  std::wstring sid = ownSidText();
  if (sid.empty()) return systemMessage(GetLastError());
  std::wstring params = widen(std::string(elevatedByArg)) + L" " + sid;
  std::wstring dir = workingFolder();
  ComForShell com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return systemMessage(GetLastError());
  return "";
}

std::string checkElevatingUser(const std::string& userId) {
  if (isOwnSid(userId)) return "";
  const std::wstring refusal = L"Повышение прав возможно только для той же учётной записи Windows";
  showNotice(refusal);
  return narrow(refusal);
}

// The elevated copy runs as the same Windows user; its files are already theirs.
void giveToUser(const std::string&, long long) {}

bool hasAdmin() {
  return isElevated();
}

// Windows restarts the client elevated instead (startElevatedCopy).
std::string startAdminHelper() {
  return "not supported on Windows";
}

std::optional<Process> startAdminCore(const AdminCoreStart&, std::string& err) {
  err = std::string(noAdminPrefix) + "not supported on Windows";
  return std::nullopt;
}

void endAdminStrays() {}

}  // namespace platform
