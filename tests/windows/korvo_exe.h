// The built korvo.exe, run by a suite: its path and what it shows.
#pragma once

#include <windows.h>

#include <string>

namespace korvoexe {

// The build hands over paths in the build machine's form; under Wine that is
// a Unix path, which Wine translates for us.
inline std::wstring dosPath(const std::string& unixPath) {
  std::wstring path(unixPath.begin(), unixPath.end());
  using ToDos = WCHAR* (*)(const char*);
  if (auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")))) {
    if (WCHAR* dos = toDos(unixPath.c_str())) {
      path = dos;
      HeapFree(GetProcessHeap(), 0, dos);
    }
  }
  return path;
}

inline std::wstring path() {
  return dosPath(KORVO_EXE);
}

inline bool built() {
  return GetFileAttributesW(path().c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct Run {
  bool started = false;
  bool ended = false;
  DWORD status = 0;
  bool windowSeen = false;
};

inline BOOL CALLBACK findShownWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<std::pair<DWORD, bool>*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == search->first && IsWindowVisible(window)) search->second = true;
  return !search->second;
}

// Runs korvo.exe with arguments (already quoted) and waits for its end, at
// most timeoutMs, watching for a shown window of it meanwhile.
inline Run run(const std::wstring& arguments, DWORD timeoutMs) {
  Run r;
  std::wstring exe = path();
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return r;
  r.started = true;
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  DWORD wait = WAIT_TIMEOUT;
  while (wait == WAIT_TIMEOUT && GetTickCount64() < deadline) {
    std::pair<DWORD, bool> search{pi.dwProcessId, false};
    EnumWindows(findShownWindow, reinterpret_cast<LPARAM>(&search));
    r.windowSeen = r.windowSeen || search.second;
    wait = WaitForSingleObject(pi.hProcess, 5);
  }
  r.ended = wait == WAIT_OBJECT_0;
  if (!r.ended) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &r.status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

}  // namespace korvoexe
