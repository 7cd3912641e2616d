// The file-writing module on Windows: wide-character paths from UTF-8, the
// Win32 calls only (no C runtime text mode), replacement by MoveFileExW, and
// no following of a reparse point (symbolic link or junction) at the name or
// at the folder that holds it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

#include "../filewrite.h"
#include "../platform.h"
#include "handle_windows.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace {

using platform::widen;

std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + platform::systemMessage(GetLastError());
}

using platform::Handle;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string folderOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) i--;
  return i == 0 ? "." : path.substr(0, i - 1 == 0 ? 1 : i - 1);
}

bool isLink(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folder that will hold path must be a real folder, not a link to one.
std::string checkFolder(const std::string& path) {
  std::string dir = folderOf(path);
  DWORD attrs = GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("open", dir);
  if (isLink(attrs) || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return "not a folder: " + dir;
  return {};
}

std::string writeAllFlushed(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return sysError("write", path);
    data.remove_prefix(n);
  }
  if (!FlushFileBuffers(h)) return sysError("sync", path);
  return {};
}

// Writes data into a new file beside path; returns its name in tmp.
std::string writeTemporary(const std::string& path, std::string_view data, std::wstring& tmp) {
  static std::atomic<unsigned> serial{0};
  tmp = widen(path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(serial++));
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!f.h) return sysError("open", path);
  std::string err = writeAllFlushed(f.h, data, path);
  f.reset();
  if (!err.empty()) DeleteFileW(tmp.c_str());
  return err;
}

}  // namespace

// Permission bits have no meaning here: the data folder under the user's
// profile inherits an ACL that already keeps other users out.
std::string writeFile(const std::string& path, std::string_view data, unsigned) {
  if (auto err = checkFolder(path); !err.empty()) return err;
  std::wstring tmp;
  if (auto err = writeTemporary(path, data, tmp); !err.empty()) return err;
  // A rename acts on the name: a link at path is replaced, never followed.
  if (!MoveFileExW(tmp.c_str(), widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string err = sysError("rename", path);
    DeleteFileW(tmp.c_str());
    return err;
  }
  platform::giveToUser(path);
  return {};
}

std::string writeNewFile(const std::string& path, std::string_view data, unsigned, bool& exists) {
  exists = false;
  if (auto err = checkFolder(path); !err.empty()) return err;
  std::wstring tmp;
  if (auto err = writeTemporary(path, data, tmp); !err.empty()) return err;
  std::string err;
  if (!MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    SetLastError(code);
    err = sysError("link", path);
    DeleteFileW(tmp.c_str());
  }
  if (err.empty()) platform::giveToUser(path);
  return err;
}

std::string makeFolder(const std::string& path, unsigned, bool& created) {
  created = false;
  if (auto err = checkFolder(path); !err.empty()) return err;
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) {
    created = true;
    platform::giveToUser(path);
    return {};
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return sysError("mkdir", path);
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysError("stat", path);
  if (isLink(attrs) || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return "not a folder: " + path;
  return {};
}

std::string makeFolders(const std::string& path, unsigned mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && !isSeparator(path[pos])) continue;
    std::string part = path.substr(0, pos);
    DWORD attrs = GetFileAttributesW(widen(part).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    bool created = false;
    if (auto err = makeFolder(part, mode, created); !err.empty()) return err;
  }
  return {};
}

void removeFile(const std::string& path) {
  DeleteFileW(widen(path).c_str());
}

bool readStateFile(const std::string& path, std::string& out) {
  if (!checkFolder(path).empty()) return false;
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!f.h || !GetFileInformationByHandle(f.h, &info)) return false;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1)
    return false;
  std::string data;
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return false;
    if (n == 0) break;
    data.append(buf, n);
  }
  out = std::move(data);
  return true;
}

OutputFile::~OutputFile() {
  if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
}

std::string openOutputFile(const std::string& path, unsigned, OutputFile& out) {
  if (auto err = checkFolder(path); !err.empty()) return err;
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.h) return sysError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) return sysError("stat", path);
  // A link, a folder or a second name (a hard link to a file elsewhere) is
  // not written through.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1)
    return "not a regular file: " + path;
  if (!SetEndOfFile(f.h)) return sysError("truncate", path);
  out.handle = static_cast<long long>(reinterpret_cast<intptr_t>(f.release()));
  return {};
}

FILE* openUnnamedFile(const std::string& dir, std::string& err) {
  static std::atomic<unsigned> serial{0};
  std::string path =
      dir + "\\.download-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
  if (err = checkFolder(path); !err.empty()) return nullptr;
  // CREATE_NEW never opens what is there already, a link included; no
  // sharing keeps every other opener out while the file lives.
  HANDLE h = CreateFileW(
      widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = sysError("open", path);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    err = "open " + path + ": no descriptor for the handle";
    return nullptr;
  }
  FILE* f = _fdopen(fd, "w+b");
  if (!f) {
    _close(fd);
    err = "open " + path + ": no stream for the descriptor";
  }
  return f;
}
