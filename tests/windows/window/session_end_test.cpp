// The end of the user's session reaching the window: the query is answered at
// once and leaves the connection, the end itself runs the clean-up (at most
// 4.5 s) before it returns, and a restart manager's request to close ends the
// process after the clean-up.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_proxy.h"
#include "../proxy_values.h"
#include "platform.h"
#include "proxy.h"

namespace fs = std::filesystem;

namespace {

platform::WebView* openWindow() {
  HMODULE lib = LoadLibraryW(L"WebView2Loader.dll");
  auto scenario = reinterpret_cast<void (*)(const char*)>(
      reinterpret_cast<void (*)()>(lib ? GetProcAddress(lib, "fakeWebView2Scenario") : nullptr));
  if (!scenario) return nullptr;
  scenario("ok");
  platform::WebViewOptions options;
  options.title = "Korvo";
  options.width = 420;
  options.height = 760;
  options.dataDir = "C:\\users\\me\\AppData\\Roaming\\Korvo/webview";
  return platform::webviewCreate(options);
}

// The file a child's clean-up writes, named in its environment.
constexpr wchar_t childMarkVariable[] = L"KORVO_SESSION_END_CHILD";

std::wstring environmentValue(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(value) : std::wstring();
}

struct WindowOf {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK findKorvoWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowOf*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t cls[32] = {};
  GetClassNameW(window, cls, 32);
  // Shown: the browser control is in it, the window's creation over.
  if (pid == search->pid && std::wstring(cls) == L"KorvoWindow" && IsWindowVisible(window))
    search->found = window;
  return search->found == nullptr;
}

}  // namespace

TEST(SessionEnd, TheQueryLeavesTheProxyAndTheEndRestoresItBeforeItReturns) {
  proxytest::Keep keep;
  const proxytest::Values prior = {proxytest::dword(1),
                                   proxytest::text(REG_SZ, L"user:3128"),
                                   proxytest::text(REG_SZ, L"a;b"),
                                   proxytest::text(REG_SZ, L"http://pac.example/p.pac"),
                                   {}};
  ASSERT_EQ(proxytest::write(prior), "");
  ASSERT_EQ(setProxy(true), "");
  const proxytest::Values on = proxytest::read();
  std::atomic<int> runs = 0;
  platform::onForcedExit([&runs] {
    Sleep(300);  // a disconnect takes a moment: the end must wait for it
    setProxy(false);
    ++runs;
  });
  platform::WebView* w = openWindow();
  ASSERT_TRUE(w);
  HWND window = FindWindowW(L"KorvoWindow", nullptr);
  ASSERT_TRUE(window);

  // Another program may still cancel the end: nothing is undone yet, and a
  // cancelled end leaves the connection as it was.
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(runs, 0);
  proxytest::Values still = proxytest::read();
  for (size_t i = 0; i < proxytest::names.size(); ++i)
    EXPECT_EQ(proxytest::describe(still[i]), proxytest::describe(on[i])) << proxytest::names[i];

  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(runs, 1);
  proxytest::Values after = proxytest::read();
  for (size_t i = 0; i < proxytest::names.size(); ++i)
    EXPECT_EQ(proxytest::describe(after[i]), proxytest::describe(prior[i])) << proxytest::names[i];
  EXPECT_EQ(proxytest::runOnceCommand(), std::nullopt);

  // A clean-up that does not finish holds the end for 4.5 s, no longer.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  platform::onForcedExit([release] { WaitForSingleObject(release, INFINITE); });
  SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  auto start = std::chrono::steady_clock::now();
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4400));
  EXPECT_LT(waited, std::chrono::seconds(10));  // slack for a loaded machine
  SetEvent(release);

  platform::onForcedExit(nullptr);
  platform::webviewDestroy(w);
  CloseHandle(release);
}

// The window a restart manager closes, run in a process of its own (the
// test below starts this executable for it): its clean-up leaves a mark.
TEST(SessionEndChild, RunsUntilClosed) {
  std::wstring mark = environmentValue(childMarkVariable);
  if (mark.empty()) GTEST_SKIP() << "run by SessionEnd.ARestartManagersCloseEndsTheProcess";
  platform::onForcedExit([mark] { std::ofstream(fs::path(mark)) << "cleaned"; });
  platform::WebView* w = openWindow();
  ASSERT_TRUE(w);
  EXPECT_TRUE(platform::webviewRun(w));
  platform::webviewDestroy(w);
}

TEST(SessionEnd, ARestartManagersCloseEndsTheProcess) {
  fs::path mark = fs::temp_directory_path() /
                  ("korvo-session-end-" + std::to_string(GetCurrentProcessId()) + ".txt");
  std::error_code ec;
  fs::remove(mark, ec);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=SessionEndChild.RunsUntilClosed";
  SetEnvironmentVariableW(childMarkVariable, mark.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started =
      CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(childMarkVariable, nullptr);
  ASSERT_TRUE(started);

  WindowOf search{pi.dwProcessId, nullptr};
  for (int i = 0; i < 400 && !search.found; i++) {
    if (WaitForSingleObject(pi.hProcess, 25) == WAIT_OBJECT_0) break;
    EnumWindows(findKorvoWindow, reinterpret_cast<LPARAM>(&search));
  }
  ASSERT_TRUE(search.found) << "the child shows no window";
  EXPECT_EQ(SendMessageW(search.found, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
  SendMessageW(search.found, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  // The clean-up has run by the time the message returns.
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD status = ~0u;
  GetExitCodeProcess(pi.hProcess, &status);
  EXPECT_EQ(status, 0u);
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  fs::remove(mark, ec);
}
