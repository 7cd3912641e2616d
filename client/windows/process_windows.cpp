// Child programs on Windows: the core in a job object that dies with the client.
#include <windows.h>

#include "../platform.h"

namespace platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string lastError(const std::string& what) {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = what + ": " + (text ? narrow(text) : std::to_string(code));
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return msg;
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Every core the client starts belongs to this job; closing its last handle,
// as the system does when the client dies, ends them all.
HANDLE coreJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

HANDLE openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The digest check from an open handle (wantSha256) and the handle list that
// keeps the client's handles from the core come with the Windows port.
std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string& dir,
                                    const std::string& logPath, std::string& err,
                                    const std::string&) {
  if (argv.empty()) {
    err = "no program";
    return std::nullopt;
  }
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += quoteArg(widen(a));
  }
  HANDLE in = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = logPath.empty()
                   ? INVALID_HANDLE_VALUE
                   : openInheritable(widen(logPath).c_str(), FILE_APPEND_DATA, OPEN_ALWAYS);
  if (out == INVALID_HANDLE_VALUE) out = openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  std::wstring wdir = widen(dir);
  BOOL ok = CreateProcessW(widen(argv[0]).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                           wdir.empty() ? nullptr : wdir.c_str(), &si, &pi);
  if (!ok) err = lastError("exec: " + argv[0]);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) return std::nullopt;
  AssignProcessToJobObject(coreJob(), pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Process{static_cast<long long>(pi.dwProcessId)};
}

void killProcess(const Process& p) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.id));
  if (!h) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

// Ending only the data folder's core file by its path comes with the Windows port.
void killCoreProcesses(const std::string&) {
  runHidden({"taskkill", "/F", "/IM", "xray.exe", "/T"}, false);
}

}  // namespace platform
