/*
 * Starts child programs with CreateProcessW and keeps each process handle in a map under the
 * process id. spawn fills the map, kill and running look a handle up, and reap takes the entry out
 * before it waits and closes. An id that is not in the map is ignored by kill and reap and counts
 * as not running.
 */
#include <windows.h>

#include <map>
#include <mutex>

#include "../real_child.h"
#include "wide_windows.h"

namespace fake::real {

namespace {

// The process handles, kept until the child is reaped so its id stays ours.
std::mutex handlesMu;
std::map<long long, HANDLE> handles;

HANDLE handleOf(long long id) {
  std::lock_guard lock(handlesMu);
  auto it = handles.find(id);
  return it == handles.end() ? nullptr : it->second;
}

HANDLE openInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

long long spawn(const std::vector<std::string>& argv, const std::string& logPath,
                std::string& err) {
  std::wstring cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? L"\"" : L" \"") + platform::widen(a) + L"\"";
  HANDLE in = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = logPath.empty()
                   ? openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING)
                   : openInheritable(platform::widen(logPath), FILE_APPEND_DATA, OPEN_ALWAYS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) {
    err = "spawn " + argv[0] + " failed";
    return 0;
  }
  CloseHandle(pi.hThread);
  std::lock_guard lock(handlesMu);
  handles[pi.dwProcessId] = pi.hProcess;
  return pi.dwProcessId;
}

void kill(long long id) {
  if (HANDLE h = handleOf(id)) TerminateProcess(h, 1);
}

void reap(long long id) {
  // The entry is erased under the lock but waited for outside it, so a long wait does not hold up
  // calls for other children.
  HANDLE h = nullptr;
  {
    std::lock_guard lock(handlesMu);
    auto it = handles.find(id);
    if (it == handles.end()) return;
    h = it->second;
    handles.erase(it);
  }
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

bool running(long long id) {
  HANDLE h = handleOf(id);
  // A zero timeout only polls: WAIT_TIMEOUT means the process has not ended yet.
  return h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

}  // namespace fake::real
