// The administrators' folder on Windows: %ProgramData%\Korvo\<user SID>. Both
// folders are owned by Administrators with a protected access list that
// grants only SYSTEM and Administrators, so no process of the user can change
// what an elevated core runs or reads there. An existing folder gets that
// owner and list again through its own handle; a link in its place is refused.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <string>

#include "../platform.h"
#include "admin_folder_windows.h"
#include "handle_windows.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

// Owner Administrators; a protected list: SYSTEM and Administrators, full
// control, inherited by everything made inside.
constexpr const wchar_t* adminOnlySddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Descriptor() {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(adminOnlySddl, SDDL_REVISION_1, &sd,
                                                         nullptr);
  }
  ~Descriptor() { LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

std::string lastError(const std::string& op, const std::wstring& path) {
  return op + " " + narrow(path) + ": " + systemMessage(GetLastError());
}

// The current user's SID as text ("S-1-5-21-..."); empty when unknown.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return {};
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// Makes path an administrators' folder: created with the list, or found as a
// folder (no link) and given the owner and list again through its handle.
std::string makeAdminFolder(const std::wstring& path, const Descriptor& d) {
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  if (CreateDirectoryW(path.c_str(), &sa)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return lastError("mkdir", path);
  Handle folder(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder.h || !GetFileInformationByHandle(folder.h, &info)) return lastError("open", path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return "not a folder of its own: " + narrow(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(d.sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted);
  DWORD rc = SetSecurityInfo(
      folder.h, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS)
    return "set the access list of " + narrow(path) + ": " + systemMessage(rc);
  return {};
}

std::wstring programData() {
  PWSTR path = nullptr;
  std::wstring dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) dir = path;
  CoTaskMemFree(path);
  if (dir.empty()) dir = environmentValue(L"ProgramData");
  return dir;
}

// The full path as the file system names the open file or folder.
std::wstring finalPath(HANDLE h) {
  std::wstring path(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  path.resize(n < path.size() ? n : 0);
  return path;
}

// The file's content is data already.
bool holds(const std::wstring& path, const std::string& data) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  LARGE_INTEGER size{};
  if (!f.h || !GetFileSizeEx(f.h, &size) || size.QuadPart != static_cast<LONGLONG>(data.size()))
    return false;
  std::string content;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
  return content == data;
}

// Replaces path whole: a new file beside it, moved over it. A file with the
// same content is kept (a core that still runs from it cannot be replaced).
std::string replaceFile(const std::wstring& path, const std::string& data) {
  static std::atomic<unsigned> serial{0};
  if (holds(path, data)) return {};
  std::wstring tmp =
      path + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f.h) return lastError("open", tmp);
  DWORD written = 0;
  bool ok = data.empty() ||
            (WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
             written == data.size());
  ok = ok && FlushFileBuffers(f.h);
  f.reset();
  if (ok &&
      MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  std::string err = lastError("write", path);
  DeleteFileW(tmp.c_str());
  return err;
}

}  // namespace

std::string adminFolder(std::string& err) {
  if (!isElevated()) {
    err = "not elevated";
    return "";
  }
  std::wstring base = programData(), sid = userSid();
  Descriptor d;
  if (base.empty() || sid.empty() || !d.sd) {
    err = "no place for the administrators' folder";
    return "";
  }
  std::wstring korvo = base + L"\\Korvo", folder = korvo + L"\\" + sid;
  err = makeAdminFolder(korvo, d);
  if (err.empty()) err = makeAdminFolder(folder, d);
  return err.empty() ? narrow(folder) : "";
}

std::string writeAdminFiles(const std::vector<std::pair<std::string, std::string>>& files,
                            std::string& err) {
  std::string folder = adminFolder(err);
  if (folder.empty()) return "";
  for (const auto& [name, data] : files) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
      err = "not a file name: " + name;
      return "";
    }
    err = replaceFile(widen(folder + "\\" + name), data);
    if (!err.empty()) return "";
  }
  return folder;
}

bool inAdminFolder(HANDLE file) {
  std::string err;
  std::string folder = adminFolder(err);
  if (folder.empty()) return false;
  Handle dir(CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring want = dir.h ? finalPath(dir.h) : L"", got = finalPath(file);
  size_t slash = got.rfind(L'\\');
  if (want.empty() || slash == std::wstring::npos || slash != want.size()) return false;
  return CompareStringOrdinal(got.c_str(), static_cast<int>(slash), want.c_str(),
                              static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace platform
