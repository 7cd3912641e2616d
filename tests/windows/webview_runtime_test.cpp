// Finding the WebView2 runtime from its registration, as the SDK's loader does.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "webview_runtime_windows.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t stableChannelKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

bool registered(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, stableChannelKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// A per-user registration pointing at a scratch version folder, removed again
// at the end.
struct UserRegistration {
  fs::path version;
  UserRegistration() {
    version = fs::temp_directory_path() /
              ("korvo-webview2-" + std::to_string(GetCurrentProcessId())) / "120.0.2210.91";
    fs::create_directories(version / "EBWebView" / "x64");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, stableChannelKey, 0, nullptr, 0,
                    KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    std::wstring value = version.wstring();
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~UserRegistration() {
    RegDeleteKeyExW(HKEY_CURRENT_USER, stableChannelKey, KEY_WOW64_32KEY, 0);
    std::error_code ec;
    fs::remove_all(version.parent_path(), ec);
  }
  fs::path clientDll() const {
    return version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  }
};

TEST(WebView2Runtime, ClientDllLiesUnderTheVersionFolder) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* dll;
  } cases[] = {
      {L"C:\\EdgeWebView\\Application\\120.0.2210.91",
       L"C:\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {L"C:\\EdgeWebView\\Application\\120.0.2210.91\\",
       L"C:\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::webview2ClientDll(c.folder), c.dll);
}

// The per-user registration is used when its client DLL exists, and passed
// over when the folder it names has no client DLL (a half-removed runtime);
// an elevated process never uses it, as the user can change its files.
TEST(WebView2Runtime, PerUserRegistrationIsFoundOnlyWithItsClientDll) {
  if (registered(HKEY_LOCAL_MACHINE) || registered(HKEY_CURRENT_USER))
    GTEST_SKIP() << "a WebView2 runtime is registered on this machine";
  UserRegistration registration;
  EXPECT_FALSE(platform::findWebView2(false).found());

  std::ofstream(registration.clientDll()).put('\0');
  platform::WebView2Source source = platform::findWebView2(false);
  EXPECT_EQ(fs::path(source.clientDll), registration.clientDll());
  EXPECT_TRUE(source.loaderDll.empty());
  EXPECT_FALSE(platform::findWebView2(true).found());
}

// A client DLL that is no DLL is reported as a failure, and the handler is
// never called (there is none to call here).
TEST(WebView2Runtime, UnloadableClientDllFails) {
  fs::path dll = fs::temp_directory_path() /
                 ("korvo-not-a-dll-" + std::to_string(GetCurrentProcessId()) + ".dll");
  std::ofstream(dll) << "not a DLL";
  platform::WebView2Source source;
  source.clientDll = dll.wstring();
  EXPECT_TRUE(FAILED(platform::createWebView2Environment(source, L"C:\\profile", nullptr)));
  std::error_code ec;
  fs::remove(dll, ec);
}

}  // namespace
