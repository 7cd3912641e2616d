// The end of the user's session reaching the window: the clean-up starts at
// the query, the end waits for it (at most 5 s), and the proxy is back.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>

#include "test_proxy.h"
#include "../proxy_values.h"
#include "platform.h"
#include "proxy.h"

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

}  // namespace

TEST(SessionEnd, QueryStartsTheCleanupAndTheEndWaitsForIt) {
  proxytest::Keep keep;
  const proxytest::Values prior = {proxytest::dword(1),
                                   proxytest::text(REG_SZ, L"user:3128"),
                                   proxytest::text(REG_SZ, L"a;b"),
                                   proxytest::text(REG_SZ, L"http://pac.example/p.pac"),
                                   {}};
  ASSERT_EQ(proxytest::write(prior), "");
  ASSERT_EQ(setProxy(true), "");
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

  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(runs, 1);
  proxytest::Values after = proxytest::read();
  for (size_t i = 0; i < proxytest::names.size(); ++i)
    EXPECT_EQ(proxytest::describe(after[i]), proxytest::describe(prior[i])) << proxytest::names[i];
  EXPECT_EQ(proxytest::runOnceCommand(), std::nullopt);

  // A clean-up that does not finish holds the end for 5 s, no longer.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  platform::onForcedExit([release] { WaitForSingleObject(release, INFINITE); });
  SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  auto start = std::chrono::steady_clock::now();
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(10));  // slack for a loaded machine
  SetEvent(release);

  platform::onForcedExit(nullptr);
  platform::webviewDestroy(w);
  CloseHandle(release);
}
