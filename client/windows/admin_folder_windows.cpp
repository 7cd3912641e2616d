// The administrators' folder on Windows: %ProgramData%\Korvo\<user SID>. Both
// folders are owned by Administrators with a protected access list that
// grants only SYSTEM and Administrators, so no process of the user can change
// what an elevated core runs or reads there. ProgramData lets every user make
// folders, so one found made by anyone but Administrators or SYSTEM is moved
// aside unread and made anew; a link in its place is refused. The installer
// makes the first of them (prepareAdminBase). Every file is written afresh
// and held open while it is used.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../platform.h"
#include "admin_folder_windows.h"
#include "handle_windows.h"
#include "message_windows.h"
#include "user_sid_windows.h"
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


// The folders this process made, by volume and file id (NTFS's carries a
// sequence number, so the id of a removed folder does not pass on): what it
// made with the administrators' list is its own, whatever owner a system
// reports.
using FolderId = std::pair<DWORD, uint64_t>;
std::mutex madeMu;
std::set<FolderId>& made = *new std::set<FolderId>;

FolderId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

void rememberMade(const std::wstring& path) {
  Handle folder(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder.h || !GetFileInformationByHandle(folder.h, &info)) return;
  std::lock_guard lock(madeMu);
  made.insert(idOf(info));
}

bool madeHere(const BY_HANDLE_FILE_INFORMATION& info) {
  std::lock_guard lock(madeMu);
  return made.count(idOf(info)) != 0;
}

// Administrators or SYSTEM own the open object.
bool ownedByAdministration(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ours = owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                        IsWellKnownSid(owner, WinLocalSystemSid));
  LocalFree(sd);
  return ours;
}

std::string createAdminFolder(const std::wstring& path, const Descriptor& d) {
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  if (!CreateDirectoryW(path.c_str(), &sa)) return lastError("mkdir", path);
  rememberMade(path);
  return {};
}

std::wstring programData();

// A folder someone else made in its place goes aside, whole and unread, out
// of the administrators' folders (whose removal must never walk into what
// another user made), under a name of its own; its files are never used.
std::string moveAside(const std::wstring& path) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::wstring leaf = path.substr(path.find_last_of(L'\\') + 1);
  std::wstring aside = programData() + L"\\Korvo.aside-" + leaf + L"-" +
                       std::to_wstring((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) return lastError("move aside", path);
  return {};
}

// Makes path an administrators' folder: created with the list; found made
// by Administrators or SYSTEM (or by this process), given the owner and list
// again through its handle; found made by anyone else, moved aside and made
// anew. A link in its place is refused.
std::string makeAdminFolder(const std::wstring& path, const Descriptor& d) {
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  if (CreateDirectoryW(path.c_str(), &sa)) {
    rememberMade(path);
    return {};
  }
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
  if (!ownedByAdministration(folder.h) && !madeHere(info)) {
    folder.reset();
    // Made anew only where nothing stands any more: a folder put back in
    // between fails the creation.
    std::string err = moveAside(path);
    return err.empty() ? createAdminFolder(path, d) : err;
  }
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

// The files written for the core, each held open (read only, no writing or
// deleting beside it) until the next files are written or the process ends.
std::mutex pinnedMu;
std::vector<HANDLE>& pinned = *new std::vector<HANDLE>;

void releasePinned() {
  std::lock_guard lock(pinnedMu);
  for (HANDLE h : pinned) CloseHandle(h);
  pinned.clear();
}

std::string readAll(HANDLE f) {
  std::string content;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
  return content;
}

// A new file beside path, holding data, flushed; "" with err set otherwise.
std::wstring writeBeside(const std::wstring& path, const std::string& data, std::string& err) {
  static std::atomic<unsigned> serial{0};
  std::wstring tmp =
      path + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f.h) {
    err = lastError("open", tmp);
    return {};
  }
  DWORD written = 0;
  bool ok = data.empty() ||
            (WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
             written == data.size());
  if (ok && FlushFileBuffers(f.h)) return tmp;
  err = lastError("write", tmp);
  f.reset();
  DeleteFileW(tmp.c_str());
  return {};
}

// Puts tmp in path's place. A program still running from the old file (a
// core of an earlier start) keeps the name from being replaced, but not from
// being moved aside first.
bool putInPlace(const std::wstring& tmp, const std::wstring& path) {
  if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  static std::atomic<unsigned> serial{0};
  std::wstring old =
      path + L".old-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
  if (!MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
  DeleteFileW(old.c_str());  // left while the old program runs
  return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// Writes path afresh, whatever was there, and holds the new file open: read
// only, no other writer or deleter, one link, its bytes checked.
std::string writePinned(const std::wstring& path, const std::string& data) {
  std::string err;
  std::wstring tmp = writeBeside(path, data, err);
  if (tmp.empty()) return err;
  if (!putInPlace(tmp, path)) {
    err = lastError("write", path);
    DeleteFileW(tmp.c_str());
    return err;
  }
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!f.h || !GetFileInformationByHandle(f.h, &info)) return lastError("open", path);
  if (info.nNumberOfLinks != 1 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return "more than one name: " + narrow(path);
  if (readAll(f.h) != data) return "changed while written: " + narrow(path);
  std::lock_guard lock(pinnedMu);
  pinned.push_back(f.release());
  return {};
}

}  // namespace

std::string prepareAdminBase() {
  if (!isElevated()) return "not elevated";
  std::wstring base = programData();
  Descriptor d;
  if (base.empty() || !d.sd) return "no place for the administrators' folder";
  return makeAdminFolder(base + L"\\Korvo", d);
}

std::string adminFolder(std::string& err) {
  if (!isElevated()) {
    err = "not elevated";
    return "";
  }
  std::wstring base = programData(), sid = currentUserSid();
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
  // The last start's files are let go: every file is written anew.
  releasePinned();
  for (const auto& [name, data] : files) {
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
      err = "not a file name: " + name;
      return "";
    }
    err = writePinned(widen(folder + "\\" + name), data);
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
