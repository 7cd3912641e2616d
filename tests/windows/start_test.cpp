// korvo.exe itself where no WebView2 runtime is installed (as under Wine):
// start-up must end with status 1, show no window and leave no process.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "wide_windows.h"

namespace fs = std::filesystem;

namespace {

// The build hands over the executable's path in the build machine's form;
// under Wine that is a Unix path, which Wine translates for us.
std::wstring executablePath() {
  std::string unixPath = KORVO_EXE;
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

struct WindowSearch {
  DWORD pid;
  bool found = false;
};

// A shown window of the process, or its own window class even when hidden.
BOOL CALLBACK findWindowOf(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid) return TRUE;
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  if (IsWindowVisible(window) || std::wstring(cls) == L"KorvoWindow") search->found = true;
  return !search->found;
}

bool hasWindow(DWORD pid) {
  WindowSearch search{pid};
  EnumWindows(findWindowOf, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

DWORD activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info),
                                 nullptr))
    return ~0u;
  return info.ActiveProcesses;
}

// The programs still running in the job, for the failure message.
std::string programsIn(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 64;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr))
    return "?";
  std::string names;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; i++) {
    wchar_t path[MAX_PATH] = L"?";
    DWORD size = MAX_PATH;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(ids.list.ProcessIdList[i]));
    if (h) {
      QueryFullProcessImageNameW(h, 0, path, &size);
      CloseHandle(h);
    }
    names += std::to_string(ids.list.ProcessIdList[i]) + " " + platform::narrow(path) + "\n";
  }
  return names;
}

// A private data folder, so that the run touches nothing of the user's.
struct ScratchAppData {
  fs::path dir;
  std::wstring saved;
  ScratchAppData() {
    dir = fs::temp_directory_path() / ("korvo-start-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    wchar_t old[MAX_PATH] = {};
    GetEnvironmentVariableW(L"APPDATA", old, MAX_PATH);
    saved = old;
    SetEnvironmentVariableW(L"APPDATA", dir.wstring().c_str());
  }
  ~ScratchAppData() {
    SetEnvironmentVariableW(L"APPDATA", saved.empty() ? nullptr : saved.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(StartWithoutWebView2, EndsWithStatusOneNoWindowAndNoProcessLeft) {
  std::wstring exe = executablePath();
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << KORVO_EXE << " is not built";
  ScratchAppData appData;

  // The desktop window's owner is started with the first window of a session
  // (Wine's explorer.exe); have it now, so that it is not counted as one of
  // korvo.exe's processes.
  GetDesktopWindow();

  // In a job of its own, so that anything it starts is counted (and ended
  // with the job if the test fails).
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  std::wstring command = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &pi));
  ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  ResumeThread(pi.hThread);

  bool windowSeen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  DWORD wait = WAIT_TIMEOUT;
  while (wait == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
    windowSeen = windowSeen || hasWindow(pi.dwProcessId);
    wait = WaitForSingleObject(pi.hProcess, 5);
  }
  EXPECT_FALSE(windowSeen);
  ASSERT_EQ(wait, WAIT_OBJECT_0) << "korvo.exe is still running";
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  EXPECT_EQ(status, 1u);

  // Helpers the system itself starts may take a moment to go.
  for (int i = 0; i < 100 && activeProcesses(job) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(activeProcesses(job), 0u) << programsIn(job);

  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
}

}  // namespace
