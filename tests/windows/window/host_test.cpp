// The window host against a stand-in loader library beside this executable
// (fake_loader.cpp), in a real window under Wine and Xvfb.
#include <gtest/gtest.h>
#include <winsock2.h>
// After the socket header, which must come before windows.h.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "system_watch_windows.h"
#include "webview_runtime_windows.h"
#include "wide_windows.h"

namespace fs = std::filesystem;

namespace {

struct FakeLoader {
  void (*scenario)(const char*) = nullptr;
  const char* (*log)() = nullptr;
  void (*popUp)() = nullptr;
  int (*navigation)(const wchar_t*) = nullptr;
  void (*processFailed)(int) = nullptr;

  FakeLoader() {
    HMODULE lib = LoadLibraryW(L"WebView2Loader.dll");
    if (!lib) return;
    scenario = reinterpret_cast<void (*)(const char*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "fakeWebView2Scenario")));
    log = reinterpret_cast<const char* (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "fakeWebView2Log")));
    popUp = reinterpret_cast<void (*)()>(GetProcAddress(lib, "fakeWebView2PopUp"));
    navigation = reinterpret_cast<int (*)(const wchar_t*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "fakeWebView2Navigation")));
    processFailed = reinterpret_cast<void (*)(int)>(
        reinterpret_cast<void (*)()>(GetProcAddress(lib, "fakeWebView2ProcessFailed")));
  }
  size_t count(const std::string& line) const {
    std::string all = "\n" + std::string(log());
    size_t n = 0;
    for (size_t at = all.find("\n" + line + "\n"); at != std::string::npos;
         at = all.find("\n" + line + "\n", at + 1))
      n++;
    return n;
  }
  bool logged(const std::string& line) const {
    return ("\n" + std::string(log())).find("\n" + line + "\n") != std::string::npos;
  }
};

// Closes every message box titled "Korvo" that this process shows, keeping
// their texts, while it lives.
class BoxCloser {
 public:
  BoxCloser()
      : thread_([this] {
          while (!stop_) {
            HWND box = FindWindowW(L"#32770", L"Korvo");
            if (box) {
              wchar_t text[512] = {};
              GetDlgItemTextW(box, 0xFFFF, text, 512);
              texts_.push_back(text);
              SendMessageW(box, WM_COMMAND, IDOK, 0);
              while (IsWindow(box)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~BoxCloser() { stopped(); }
  // The texts of the boxes closed, once no more will come.
  const std::vector<std::wstring>& stopped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return texts_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::wstring> texts_;
  std::thread thread_;
};

const std::wstring noRuntimeText =
    L"Для работы Korvo нужен Microsoft Edge WebView2 Runtime.\n"
    L"Скачайте его: https://developer.microsoft.com/microsoft-edge/webview2/";

// Handles this thread's messages until done() or the time limit has passed.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MSG msg;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

platform::WebViewOptions startupOptions() {
  platform::WebViewOptions options;
  options.title = "Korvo";
  options.width = 420;
  options.height = 760;
  options.dataDir = "C:\\users\\me\\AppData\\Roaming\\Korvo/webview";
  return options;
}

SIZE clientSize(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

int scaled(int size, HWND window) {
  return MulDiv(size, static_cast<int>(GetDpiForWindow(window)), USER_DEFAULT_SCREEN_DPI);
}

TEST(WindowHost, ShowsTheControlWithTheStartupOptionsAndClosesOnRequest) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario && fake.log && fake.popUp);
  fake.scenario("ok");
  platform::WebView* w = platform::webviewCreate(startupOptions());
  ASSERT_TRUE(w) << fake.log();
  HWND window = FindWindowW(L"KorvoWindow", nullptr);
  ASSERT_TRUE(window);
  EXPECT_TRUE(IsWindowVisible(window));
  wchar_t title[32] = {};
  GetWindowTextW(window, title, 32);
  EXPECT_STREQ(title, L"Korvo");
  // The control is created in the window before the window is shown, with
  // the profile in the data folder and the debugging aids off.
  EXPECT_TRUE(fake.logged("browser=default"));
  EXPECT_TRUE(fake.logged("userdata=C:\\users\\me\\AppData\\Roaming\\Korvo\\webview"));
  EXPECT_TRUE(fake.logged("parent window hidden"));
  for (const char* line : {"devtools=0", "contextmenus=0", "statusbar=0", "zoom=0", "visible=1",
                           "focus=0", "popup-handler"})
    EXPECT_TRUE(fake.logged(line)) << line << "\n" << fake.log();

  platform::webviewSetSize(w, 420, 760, platform::SizeHint::Fixed);
  LONG style = GetWindowLongW(window, GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  SIZE client = clientSize(window);
  EXPECT_EQ(client.cx, scaled(420, window));
  EXPECT_EQ(client.cy, scaled(760, window));
  EXPECT_TRUE(fake.logged("bounds=" + std::to_string(client.cx) + "x" + std::to_string(client.cy)))
      << fake.log();

  // The fixed size holds against a request for another one.
  RECT frame{};
  GetWindowRect(window, &frame);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 200,
               frame.bottom - frame.top + 100, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(clientSize(window).cx, client.cx);
  EXPECT_EQ(clientSize(window).cy, client.cy);

  platform::webviewNavigate(w, "http://127.0.0.1:47821/#k3y");
  EXPECT_TRUE(fake.logged("navigate=http://127.0.0.1:47821/#k3y"));
  fake.popUp();
  EXPECT_TRUE(fake.logged("handled=1"));

  // Activation hands the keyboard focus to the page.
  fake.scenario("ok");  // a fresh log
  SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_TRUE(fake.logged("focus=0")) << fake.log();

  // Closing ends the loop and hides the window; the control and the window
  // go only when the host is destroyed, after the exit clean-up.
  PostMessageW(window, WM_CLOSE, 0, 0);
  platform::webviewRun(w);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(fake.logged("close"));
  platform::webviewDestroy(w);
  EXPECT_TRUE(fake.logged("close"));
  EXPECT_FALSE(IsWindow(window));
}

// The system's events reach the watch the client installed: a wake sent to
// the window, and the route notifications called as the system calls them.
std::atomic<int> resumes{0};
std::atomic<int> routeChanges{0};

TEST(WindowHost, AWakeAndADefaultRouteChangeReachTheWatch) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario);
  fake.scenario("ok");
  platform::watchSystem({[] { ++routeChanges; }, [] { ++resumes; }, {}});
  platform::WebView* w = platform::webviewCreate(startupOptions());
  ASSERT_TRUE(w);
  HWND window = FindWindowW(L"KorvoWindow", nullptr);
  ASSERT_TRUE(window);

  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(resumes, 0);
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(resumes, 1);

  MIB_IPFORWARD_ROW2 hostRoute{};
  hostRoute.DestinationPrefix.PrefixLength = 32;
  platform::routeRowChanged(nullptr, &hostRoute, MibAddInstance);
  EXPECT_EQ(routeChanges, 0);
  MIB_IPFORWARD_ROW2 defaultRoute{};
  platform::routeRowChanged(nullptr, &defaultRoute, MibParameterNotification);
  EXPECT_EQ(routeChanges, 1);
  platform::interfaceChanged(nullptr, nullptr, MibParameterNotification);
  EXPECT_EQ(routeChanges, 2);
  platform::webviewDestroy(w);
}

// Whatever step fails, there is no window and the control is let go. The
// user is told of a missing runtime only when the loader found none; any
// other failure is told by its code.
TEST(WindowHost, NoWindowWhenTheControlCannotBeHad) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario && fake.log);
  struct Case {
    const char* scenario;
    bool controllerClosed;
    std::wstring told;
  } cases[] = {
      {"loader-fails", false, noRuntimeText},
      {"loader-refuses", false, L"Встроенный браузер не запустился: 0x80070005"},
      {"environment-fails", false, L"Встроенный браузер не запустился: 0x80004005"},
      {"profile-fails", false, L"Встроенный браузер не запустился: 0x8007139F"},
      {"controller-fails", false, L"Встроенный браузер не запустился: 0x80070005"},
      {"settings-fail", true, L"Встроенный браузер не запустился: 0x80004005"},
  };
  for (const Case& c : cases) {
    fake.scenario(c.scenario);
    BoxCloser boxes;
    EXPECT_EQ(platform::webviewCreate(startupOptions()), nullptr) << c.scenario;
    EXPECT_EQ(FindWindowW(L"KorvoWindow", nullptr), nullptr) << c.scenario;
    EXPECT_EQ(fake.logged("close"), c.controllerClosed) << c.scenario << "\n" << fake.log();
    EXPECT_EQ(boxes.stopped(), std::vector<std::wstring>{c.told}) << c.scenario;
  }
}

// The page stays on its own origin: a navigation anywhere else is cancelled
// (a web address goes to the default browser instead).
TEST(WindowHost, NavigationLeavesThePagesOriginOnlyToTheBrowser) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario && fake.navigation);
  fake.scenario("ok");
  platform::WebView* w = platform::webviewCreate(startupOptions());
  ASSERT_TRUE(w) << fake.log();
  platform::webviewNavigate(w, "http://127.0.0.1:47821/#k3y");
  struct Case {
    const wchar_t* uri;
    int cancelled;
  } cases[] = {
      {L"http://127.0.0.1:47821/#k3y", 0}, {L"http://127.0.0.1:47821/settings", 0},
      {L"http://127.0.0.2:47821/", 1},     {L"http://127.0.0.1:47822/", 1},
      {L"file:///C:/windows/win.ini", 1},  {L"javascript:alert(1)", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fake.navigation(c.uri), c.cancelled) << platform::narrow(c.uri);
  platform::webviewDestroy(w);
}

// A browser process that dies is replaced by a new control showing the page
// again, and a page whose renderer died is loaded again, three recoveries a
// minute in all; the fourth time the user is told and the loop ends with a
// failure.
TEST(WindowHost, ABrowserProcessCrashGetsANewControlThreeTimesAMinute) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario && fake.processFailed);
  fake.scenario("ok");
  platform::WebView* w = platform::webviewCreate(startupOptions());
  ASSERT_TRUE(w) << fake.log();
  platform::webviewNavigate(w, "http://127.0.0.1:47821/#k3y");
  HWND window = FindWindowW(L"KorvoWindow", nullptr);

  // A renderer that fails leaves the browser and its control in place, and
  // the page is loaded again, once.
  fake.scenario("ok");
  fake.processFailed(1);
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(fake.count("browser=default"), 0u) << fake.log();
  EXPECT_EQ(fake.count("reload"), 1u) << fake.log();
  // Other failures of a process (an unresponsive renderer, a subframe's,
  // the GPU's) are the runtime's to handle.
  fake.scenario("ok");
  for (int kind : {2, 3, 6}) fake.processFailed(kind);
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(fake.log(), std::string());

  for (int i = 2; i <= 3; i++) {
    fake.scenario("ok");
    fake.processFailed(0);
    EXPECT_TRUE(pumpUntil([&] { return fake.logged("navigate=http://127.0.0.1:47821/#k3y"); }))
        << i << "\n"
        << fake.log();
    // The old control is let go, a new one made in the same window, set up
    // as the first, and shown.
    for (const char* line : {"close", "browser=default", "parent window shown", "devtools=0",
                             "popup-handler", "navigation-handler", "crash-handler", "visible=1"})
      EXPECT_TRUE(fake.logged(line)) << i << " " << line << "\n" << fake.log();
    EXPECT_TRUE(IsWindowVisible(window));
  }

  fake.scenario("ok");
  BoxCloser boxes;
  fake.processFailed(0);
  EXPECT_FALSE(platform::webviewRun(w));
  EXPECT_EQ(boxes.stopped(), std::vector<std::wstring>{L"Встроенный браузер остановился"});
  EXPECT_EQ(fake.count("browser=default"), 0u) << fake.log();
  platform::webviewDestroy(w);
}

// The user closing the window while a new control is being made ends the
// loop as any close does: nothing is told, and it is no failure.
TEST(WindowHost, ACloseDuringABrowserRestartTellsNothing) {
  FakeLoader fake;
  ASSERT_TRUE(fake.scenario && fake.processFailed);
  fake.scenario("ok");
  platform::WebView* w = platform::webviewCreate(startupOptions());
  ASSERT_TRUE(w) << fake.log();
  platform::webviewNavigate(w, "http://127.0.0.1:47821/#k3y");
  HWND window = FindWindowW(L"KorvoWindow", nullptr);

  fake.scenario("controller-hangs");
  fake.processFailed(0);
  PostMessageW(window, WM_CLOSE, 0, 0);
  BoxCloser boxes;
  EXPECT_TRUE(platform::webviewRun(w));
  EXPECT_EQ(boxes.stopped(), std::vector<std::wstring>{});
  EXPECT_TRUE(fake.logged("browser=default")) << fake.log();
  EXPECT_FALSE(IsWindowVisible(window));
  platform::webviewDestroy(w);
}

// Records the outcome of creating the environment.
struct EnvironmentOutcome : webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
  bool called = false;
  HRESULT error = E_PENDING;
  bool gotEnvironment = false;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT e, webview2::ICoreWebView2Environment* env) override {
    called = true;
    error = e;
    gotEnvironment = env != nullptr;
    return S_OK;
  }
};

fs::path executableFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// An installed runtime is entered through its client DLL's own export, with
// the profile folder, as an installed runtime, and no options; a loader
// beside the executable that is no library is passed over for it.
TEST(WindowHost, InstalledRuntimeIsEnteredThroughItsClientDll) {
  fs::path root =
      fs::temp_directory_path() / ("korvo-runtime-" + std::to_string(GetCurrentProcessId()));
  fs::path version = root / "120.0.2210.91";
  fs::create_directories(version / "EBWebView" / "x64");
  fs::path client = platform::webview2ClientDll(version.wstring());
  fs::copy_file(executableFolder() / "WebView2Loader.dll", client,
                fs::copy_options::overwrite_existing);
  std::ofstream(root / "WebView2Loader.dll") << "not a library";

  platform::WebView2Source source;
  source.loaderDll = (root / "WebView2Loader.dll").wstring();
  source.clientDll = client.wstring();
  EnvironmentOutcome outcome;
  ASSERT_EQ(platform::createWebView2Environment(source, L"C:\\profile\\webview", &outcome), S_OK);
  MSG msg;
  while (!outcome.called && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  EXPECT_EQ(outcome.error, S_OK);
  EXPECT_TRUE(outcome.gotEnvironment);

  auto log = reinterpret_cast<const char* (*)()>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(client.c_str()), "fakeWebView2Log")));
  ASSERT_TRUE(log);
  std::string lines = log();
  EXPECT_NE(lines.find("internal check=1 kind=0 options=none\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("userdata=C:\\profile\\webview\n"), std::string::npos) << lines;
  std::error_code ec;
  fs::remove_all(root, ec);  // the client DLL stays loaded, and in place
}

}  // namespace
