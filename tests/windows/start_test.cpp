// korvo.exe itself where no WebView2 runtime is installed (as under Wine), run
// on a display: what the user is shown, and how the start ends.
#include <gtest/gtest.h>
#include <windows.h>

// After windows.h, which they need.
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korvo_exe.h"
#include "user_sid_windows.h"
#include "wide_windows.h"

namespace fs = std::filesystem;

namespace {

// What korvo.exe showed while it ran: the text of each message box titled
// "Korvo" (each closed as it was read) and whether any other window of it was
// shown or its own window class was created.
struct Seen {
  std::vector<std::wstring> boxes;
  bool otherWindow = false;
};

struct WindowSearch {
  DWORD pid;
  Seen* seen;
};

BOOL CALLBACK look(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid) return TRUE;
  wchar_t cls[64] = {}, title[64] = {};
  GetClassNameW(window, cls, 64);
  GetWindowTextW(window, title, 64);
  if (std::wstring(cls) == L"#32770" && std::wstring(title) == L"Korvo") {
    if (!IsWindowVisible(window)) return TRUE;  // not up yet
    wchar_t text[512] = {};
    GetDlgItemTextW(window, 0xFFFF, text, 512);
    search->seen->boxes.push_back(text);
    SendMessageW(window, WM_COMMAND, IDOK, 0);
  } else if (IsWindowVisible(window) || std::wstring(cls) == L"KorvoWindow") {
    search->seen->otherWindow = true;
  }
  return TRUE;
}

void lookAtWindows(DWORD pid, Seen& seen) {
  WindowSearch search{pid, &seen};
  EnumWindows(look, reinterpret_cast<LPARAM>(&search));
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

// The data folder of korvo.exe under this prefix's user: each file's name,
// size and last write time, to tell whether a start touched it.
std::string dataFolderState() {
  PWSTR roaming = nullptr;
  std::string state;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming))) return "?";
  fs::path dir = fs::path(roaming) / "Korvo";
  CoTaskMemFree(roaming);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "absent";
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    auto written = fs::last_write_time(e.path(), ec).time_since_epoch().count();
    state += e.path().string() + " " + std::to_string(e.is_regular_file(ec) ? e.file_size(ec) : 0) +
             " " + std::to_string(written) + "\n";
  }
  return state;
}

struct KorvoRun {
  DWORD status = ~0u;
  Seen seen;
  std::string output;  // what it wrote to its console streams
  std::string left;    // programs of it still running at the end
};

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool is = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
            elevation.TokenIsElevated;
  CloseHandle(token);
  return is;
}

// The same user without administrator rights: the token an elevated one is
// linked to, as a primary token to start a program with; null where the
// system gives none.
HANDLE unelevatedToken() {
  HANDLE token = nullptr, primary = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(token);
  if (!ok || !linked.LinkedToken) return nullptr;
  DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                   TokenPrimary, &primary);
  CloseHandle(linked.LinkedToken);
  return primary;
}

// korvo.exe with these arguments, in a job of its own so that anything it
// starts is counted (and ended with the job if the test fails), its
// console streams into a file; each message box it shows is read and closed.
// With a token, it runs as that token says; else as this process does.
KorvoRun runKorvo(const std::wstring& exe, const std::wstring& args, HANDLE token = nullptr) {
  KorvoRun run;
  // The desktop window's owner is started with the first window of a session
  // (Wine's explorer.exe); have it now, so that it is not counted as one of
  // korvo.exe's processes.
  GetDesktopWindow();
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  fs::path outPath = fs::temp_directory_path() /
                     ("korvo-start-out-" + std::to_string(GetCurrentProcessId()) + ".txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  std::wstring command = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  bool started = token ? CreateProcessAsUserW(token, exe.c_str(), command.data(), nullptr, nullptr,
                                              TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)
                       : CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  if (!started) {
    CloseHandle(out);
    CloseHandle(job);
    return run;
  }
  CloseHandle(out);
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  DWORD wait = WAIT_TIMEOUT;
  while (wait == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
    lookAtWindows(pi.dwProcessId, run.seen);
    wait = WaitForSingleObject(pi.hProcess, 5);
  }
  if (wait == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &run.status);

  // Helpers the system itself starts may take a moment to go.
  for (int i = 0; i < 100 && activeProcesses(job) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (activeProcesses(job) != 0) run.left = programsIn(job);
  std::ifstream in(outPath, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(outPath, ec);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
  return run;
}

const std::wstring noRuntimeText =
    L"Для работы Korvo нужен Microsoft Edge WebView2 Runtime.\n"
    L"Скачайте его: https://developer.microsoft.com/microsoft-edge/webview2/";

const std::wstring notInstalledText =
    L"Для этого режима установите Korvo: запуск с правами администратора возможен только из "
    L"установленной копии.";

// Without a runtime the user is told where to get one, in a box of its own,
// and the start ends with status 1: no other window, nothing written to the
// console, nothing left running. The start is an ordinary user's: the built
// executable lies in a folder the user can write, where an elevated start
// is refused before that.
TEST(StartWithoutWebView2, ToldInAMessageBoxThenStatusOne) {
  std::wstring exe = korvoexe::path();
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << KORVO_EXE << " is not built";
  HANDLE token = elevated() ? unelevatedToken() : nullptr;
  if (elevated() && !token) GTEST_SKIP() << "no unelevated token to start it with";
  KorvoRun run = runKorvo(exe, L"", token);
  if (token) CloseHandle(token);
  EXPECT_EQ(run.status, 1u);
  EXPECT_EQ(run.seen.boxes, std::vector<std::wstring>{noRuntimeText});
  EXPECT_FALSE(run.seen.otherWindow);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.left, "");
}

// An elevated copy started on behalf of another account (the elevation
// prompt takes anyone's credentials) says so and ends before it touches
// anything; on behalf of its own account, or started elevated by hand, it
// runs only as an installed copy: the built executable, in a folder its user
// can write, says so and ends as well.
TEST(ElevatedStart, AnotherAccountIsRefusedWithNothingTouched) {
  std::wstring exe = korvoexe::path();
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << KORVO_EXE << " is not built";
  if (!elevated()) GTEST_SKIP() << "needs an elevated token";
  std::string sid = platform::narrow(platform::currentUserSid());
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  const std::wstring refusal = L"Повышение прав возможно только для той же учётной записи Windows";

  for (const wchar_t* other : {L"S-1-5-21-1-2-3-1001", L"S-1-5-18", L"not-a-sid"}) {
    std::string before = dataFolderState();
    KorvoRun run = runKorvo(exe, std::wstring(L"--elevated-by ") + other);
    EXPECT_EQ(run.status, 1u) << platform::narrow(other);
    EXPECT_EQ(run.seen.boxes, std::vector<std::wstring>{refusal}) << platform::narrow(other);
    EXPECT_FALSE(run.seen.otherWindow);
    EXPECT_EQ(dataFolderState(), before) << platform::narrow(other);
    EXPECT_EQ(run.left, "");
  }

  for (const std::wstring& args : {L"--elevated-by " + platform::widen(sid), std::wstring()}) {
    std::string before = dataFolderState();
    KorvoRun own = runKorvo(exe, args);
    EXPECT_EQ(own.status, 1u) << platform::narrow(args);
    EXPECT_EQ(own.seen.boxes, std::vector<std::wstring>{notInstalledText})
        << platform::narrow(args);
    EXPECT_FALSE(own.seen.otherWindow);
    EXPECT_EQ(dataFolderState(), before) << platform::narrow(args);
    EXPECT_EQ(own.left, "");
  }
}

}  // namespace
