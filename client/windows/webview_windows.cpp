// The window on Windows: a top-level window of our own holding one WebView2
// browser control. Every call runs on the thread that called webviewCreate,
// which is initialised for single-threaded-apartment COM as WebView2 needs.
// Sizes given by start-up are in 96-DPI units and scaled to the window's DPI.
#include <winsock2.h>
// After the socket header, which must come before windows.h.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>

#include "../navigation.h"
#include "../platform.h"
#include "forced_exit_windows.h"
#include "notice_windows.h"
#include "system_watch_windows.h"
#include "webview2_windows.h"
#include "webview_runtime_windows.h"
#include "wide_windows.h"

namespace platform {

using webview2::ICoreWebView2;
using webview2::ICoreWebView2Controller;

struct WebView {
  HWND window = nullptr;  // null once the window is destroyed
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  // What a new browser control after a crash is made from and shown.
  WebView2Source source;
  std::string dataDir;
  bool debug = false;
  std::wstring url;
  // The page's origin, shared with the navigation filter the runtime holds.
  std::shared_ptr<std::string> origin = std::make_shared<std::string>();
  std::deque<ULONGLONG> restarts;  // when the control was last recreated
  bool gaveUp = false;             // the control could not be kept running
  bool restarting = false;         // a new control is being made
  bool closed = false;             // the user closed the window while one was made
  bool autoFocus = true;
  bool centre = true;
  int width = 0;  // client area, 96-DPI units
  int height = 0;
  SizeHint hint = SizeHint::None;
  bool running = false;  // inside webviewRun
  bool comReady = false;
};

namespace {

constexpr wchar_t windowClass[] = L"KorvoWindow";
// The icon group in korvo.rc.
constexpr WORD appIconId = 1;

// A runtime that has not produced the control by then is taken for none.
constexpr ULONGLONG creationTimeLimitMs = 30000;

// Posted to the window when the browser process has ended.
constexpr UINT browserGoneMessage = WM_APP + 1;
// Posted to the window to bring it to the front.
constexpr UINT presentMessage = WM_APP + 4;
// Posted to the window when the page's render process has ended.
constexpr UINT rendererGoneMessage = WM_APP + 3;
// How often in a minute the browser is recovered (a new control after its
// process died, a reload after the page's renderer died).
constexpr size_t restartsPerMinute = 3;

constexpr wchar_t browserStoppedText[] = L"Встроенный браузер остановился";

constexpr wchar_t noRuntimeText[] =
    L"Для работы Korvo нужен Microsoft Edge WebView2 Runtime.\n"
    L"Скачайте его: https://developer.microsoft.com/microsoft-edge/webview2/";

// What a loader answers when it finds no installed runtime.
constexpr HRESULT noRuntimeFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// Creation that has not finished within the time limit.
constexpr HRESULT creationTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// One COM interface of our own, reference counted; Derived adds Invoke.
template <typename Derived, typename Interface, const IID& iid>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == iid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The outcome of creating the browser control, shared with the handlers the
// runtime holds: they may outlive a creation that was given up.
struct Creation {
  HWND window = nullptr;
  bool done = false;
  bool abandoned = false;  // given up waiting: a late control is closed
  bool closed = false;     // given up because the window's loop is to end
  HRESULT result = E_FAIL;
  ICoreWebView2Controller* controller = nullptr;  // one reference, ours

  void finish(HRESULT hr, ICoreWebView2Controller* c) {
    if (done) return;
    done = true;
    if (abandoned) {
      if (SUCCEEDED(hr) && c) c->Close();
      return;
    }
    result = hr;
    if (SUCCEEDED(hr) && c) {
      c->AddRef();
      controller = c;
    } else if (SUCCEEDED(hr)) {
      result = E_FAIL;
    }
  }
};

class ControllerCompleted final
    : public ComObject<ControllerCompleted,
                       webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                       webview2::IID_ControllerCompletedHandler> {
 public:
  explicit ControllerCompleted(std::shared_ptr<Creation> creation)
      : creation_(std::move(creation)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) override {
    creation_->finish(error, controller);
    return S_OK;
  }

 private:
  std::shared_ptr<Creation> creation_;
};

class EnvironmentCompleted final
    : public ComObject<EnvironmentCompleted,
                       webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                       webview2::IID_EnvironmentCompletedHandler> {
 public:
  explicit EnvironmentCompleted(std::shared_ptr<Creation> creation)
      : creation_(std::move(creation)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error,
                                   webview2::ICoreWebView2Environment* environment) override {
    if (creation_->abandoned) return S_OK;
    if (FAILED(error) || !environment) {
      creation_->finish(FAILED(error) ? error : E_FAIL, nullptr);
      return S_OK;
    }
    auto* next = new ControllerCompleted(creation_);
    HRESULT hr = environment->CreateCoreWebView2Controller(creation_->window, next);
    next->Release();
    if (FAILED(hr)) creation_->finish(hr, nullptr);
    return S_OK;
  }

 private:
  std::shared_ptr<Creation> creation_;
};

// Pages get no windows of their own: window.open yields null and links
// aimed at a new window go nowhere.
class PopupBlocker final
    : public ComObject<PopupBlocker, webview2::ICoreWebView2NewWindowRequestedEventHandler,
                       webview2::IID_NewWindowRequestedEventHandler> {
 public:
  HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2*, webview2::ICoreWebView2NewWindowRequestedEventArgs* args) override {
    if (args) args->put_Handled(TRUE);
    return S_OK;
  }
};

// Keeps the control on the page's own origin: any other web address opens in
// the user's browser instead, anything else goes nowhere.
class NavigationFilter final
    : public ComObject<NavigationFilter, webview2::ICoreWebView2NavigationStartingEventHandler,
                       webview2::IID_NavigationStartingEventHandler> {
 public:
  explicit NavigationFilter(std::shared_ptr<std::string> origin) : origin_(std::move(origin)) {}
  HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2*, webview2::ICoreWebView2NavigationStartingEventArgs* args) override {
    if (!args) return S_OK;
    LPWSTR uri = nullptr;
    std::string url;
    if (SUCCEEDED(args->get_Uri(&uri)) && uri) url = narrow(uri);
    CoTaskMemFree(uri);
    Navigation choice = chooseNavigation(*origin_, url);
    if (choice == Navigation::Stay) return S_OK;
    args->put_Cancel(TRUE);
    if (choice == Navigation::OpenInBrowser)
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return S_OK;
  }

 private:
  std::shared_ptr<std::string> origin_;
};

// A browser process that ended takes the control with it; a render process
// that ended leaves the control on an error page. The window is told, and
// recovers outside the runtime's call.
class CrashWatch final
    : public ComObject<CrashWatch, webview2::ICoreWebView2ProcessFailedEventHandler,
                       webview2::IID_ProcessFailedEventHandler> {
 public:
  explicit CrashWatch(HWND window) : window_(window) {}
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*,
                                   webview2::ICoreWebView2ProcessFailedEventArgs* args) override {
    int kind = -1;
    if (!args || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    if (kind == webview2::browserProcessExited) PostMessageW(window_, browserGoneMessage, 0, 0);
    if (kind == webview2::renderProcessExited) PostMessageW(window_, rendererGoneMessage, 0, 0);
    return S_OK;
  }

 private:
  HWND window_;
};

UINT windowDpi(HWND window) {
  UINT dpi = window ? GetDpiForWindow(window) : GetDpiForSystem();
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The outer size of a window whose client area is width x height (96-DPI units).
SIZE outerSize(int width, int height, DWORD style, UINT dpi) {
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

DWORD windowStyle(HWND window) {
  return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
}

// The top-left corner that puts a window of this size in the middle of the
// primary screen's work area.
POINT centredOnPrimary(SIZE size) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  const RECT& work = info.rcWork;
  LONG x = work.left + (work.right - work.left - size.cx) / 2;
  LONG y = work.top + (work.bottom - work.top - size.cy) / 2;
  return {x < work.left ? work.left : x, y < work.top ? work.top : y};
}

void applySizeLimits(const WebView* w, HWND window, MINMAXINFO* info) {
  if (w->width <= 0 || w->height <= 0 || w->hint == SizeHint::None) return;
  SIZE size = outerSize(w->width, w->height, windowStyle(window), windowDpi(window));
  POINT limit{size.cx, size.cy};
  if (w->hint == SizeHint::Fixed || w->hint == SizeHint::Min) info->ptMinTrackSize = limit;
  if (w->hint == SizeHint::Fixed || w->hint == SizeHint::Max) {
    info->ptMaxTrackSize = limit;
    info->ptMaxSize = limit;
  }
}

void fitController(const WebView* w) {
  if (!w->controller || !w->window) return;
  RECT client{};
  GetClientRect(w->window, &client);
  w->controller->put_Bounds(client);
}

void focusPage(const WebView* w) {
  if (w->autoFocus && w->controller) w->controller->MoveFocus(webview2::moveFocusProgrammatic);
}

void restartBrowser(WebView* w);
void reloadPage(WebView* w);

LRESULT CALLBACK windowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* w = reinterpret_cast<WebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!w) return DefWindowProcW(window, msg, wp, lp);
  switch (msg) {
    case WM_GETMINMAXINFO:
      applySizeLimits(w, window, reinterpret_cast<MINMAXINFO*>(lp));
      return 0;
    case WM_SIZE:
      if (wp != SIZE_MINIMIZED) fitController(w);
      return 0;
    case WM_MOVE:
      if (w->controller) w->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ACTIVATE: {
      LRESULT result = DefWindowProcW(window, msg, wp, lp);
      if (LOWORD(wp) != WA_INACTIVE) focusPage(w);
      return result;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Answered at once: another program may still cancel the end, and
      // the connection stays until the end is certain.
      return TRUE;
    case WM_ENDSESSION:
      // The end is certain: the clean-up runs now, within the time the
      // system allows. A restart manager's request to close (a program
      // being updated) leaves the process alive afterwards: it ends itself.
      if (wp) {
        beginSessionEndCleanup();
        awaitSessionEndCleanup(sessionEndWaitMs);
        if (lp & ENDSESSION_CLOSEAPP) PostQuitMessage(0);
      }
      return 0;
    case shutdownHoldMessage:
      // Only the window's own thread may set or clear its reason.
      if (wp)
        ShutdownBlockReasonCreate(window, L"Korvo возвращает настройки прокси");
      else
        ShutdownBlockReasonDestroy(window);
      return 0;
    case WM_POWERBROADCAST:
      if (wp == PBT_APMRESUMEAUTOMATIC) systemResumed();
      return TRUE;
    case browserGoneMessage:
      restartBrowser(w);
      return 0;
    case presentMessage:
      if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
      SetForegroundWindow(window);
      return 0;
    case rendererGoneMessage:
      reloadPage(w);
      return 0;
    case WM_CLOSE:
      // The window goes out of sight at once; it is destroyed by
      // webviewDestroy after the exit clean-up has run.
      ShowWindow(window, SW_HIDE);
      if (w->running) PostQuitMessage(0);
      return 0;
    case WM_DESTROY:
      holdShutdownIn(nullptr);
      w->window = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      if (w->running) PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

// The executable's own icon at the system's size for it; the system's
// default application icon where the executable has none.
HICON appIcon(int width, int height) {
  auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(appIconId),
                                            IMAGE_ICON, GetSystemMetrics(width),
                                            GetSystemMetrics(height), LR_SHARED));
  return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

bool registerWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = appIcon(SM_CXICON, SM_CYICON);
    wc.hIconSm = appIcon(SM_CXSMICON, SM_CYSMICON);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = windowClass;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

// The window, not yet shown: it appears only once the browser control is in it.
HWND createHiddenWindow(WebView* w, const WebViewOptions& options) {
  if (!registerWindowClass()) return nullptr;
  DWORD style = WS_OVERLAPPEDWINDOW;
  SIZE size = outerSize(options.width, options.height, style, windowDpi(nullptr));
  POINT at{CW_USEDEFAULT, CW_USEDEFAULT};
  if (options.centre) at = centredOnPrimary(size);
  return CreateWindowExW(0, windowClass, widen(options.title).c_str(), style, at.x, at.y, size.cx,
                         size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), w);
}

// The profile folder in Windows form; start-up joins it with a forward slash.
std::wstring userDataFolder(const std::string& dataDir) {
  std::wstring folder = widen(dataDir);
  for (wchar_t& c : folder)
    if (c == L'/') c = L'\\';
  return folder;
}

// Pumps messages until the runtime has answered or the time limit has
// passed; the runtime's callbacks arrive through this thread's message queue.
void awaitCreation(Creation& creation) {
  const ULONGLONG deadline = GetTickCount64() + creationTimeLimitMs;
  MSG msg;
  while (!creation.done) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline ||
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT)
      break;
    while (!creation.done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));  // for the caller's loop
        creation.abandoned = true;
        creation.closed = true;
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (!creation.done) {
    creation.abandoned = true;
    creation.result = creationTimedOut;
  }
}

// Starts the environment and the controller in the window; the controller
// (one reference), or null with the failure in hr and closed set when the
// window's loop is to end meanwhile.
ICoreWebView2Controller* createController(const WebView2Source& source, HWND window,
                                          const std::string& dataDir, HRESULT& hr, bool& closed) {
  auto creation = std::make_shared<Creation>();
  creation->window = window;
  auto* handler = new EnvironmentCompleted(creation);
  hr = createWebView2Environment(source, userDataFolder(dataDir), handler);
  handler->Release();
  if (FAILED(hr)) return nullptr;
  awaitCreation(*creation);
  hr = creation->result;
  closed = creation->closed;
  ICoreWebView2Controller* controller = creation->controller;
  creation->controller = nullptr;
  return controller;
}

// Developer tools and the default context menu are what "debug" governs;
// start-up relies on them being off, so failing to set them fails creation.
bool applySettings(ICoreWebView2* view, bool debug) {
  webview2::ICoreWebView2Settings* settings = nullptr;
  if (FAILED(view->get_Settings(&settings)) || !settings) return false;
  bool applied = SUCCEEDED(settings->put_AreDevToolsEnabled(debug ? TRUE : FALSE)) &&
                 SUCCEEDED(settings->put_AreDefaultContextMenusEnabled(debug ? TRUE : FALSE));
  // Link targets in a status bubble and page zoom have no place in a
  // fixed-size application window; a runtime refusing them is no failure.
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->Release();
  if (!applied) return false;
  auto* blocker = new PopupBlocker();
  webview2::EventToken token{};
  view->add_NewWindowRequested(blocker, &token);
  blocker->Release();
  return true;
}

// The page may not be left, and a crash is noticed; a control without
// either is not used.
bool watchBrowser(WebView* w) {
  webview2::EventToken token{};
  auto* filter = new NavigationFilter(w->origin);
  HRESULT navigation = w->view->add_NavigationStarting(filter, &token);
  filter->Release();
  auto* watch = new CrashWatch(w->window);
  HRESULT crash = w->view->add_ProcessFailed(watch, &token);
  watch->Release();
  return SUCCEEDED(navigation) && SUCCEEDED(crash);
}

void releaseBrowser(WebView* w) {
  if (w->view) w->view->Release();
  w->view = nullptr;
  if (w->controller) {
    w->controller->Close();
    w->controller->Release();
  }
  w->controller = nullptr;
}

// Told to the user when the control cannot be had: a missing runtime as
// such, any other failure by its code.
void tellCreationFailure(HRESULT hr) {
  if (hr == noRuntimeFound) return showNotice(noRuntimeText);
  wchar_t code[16] = {};
  std::swprintf(code, 16, L"%08lX", static_cast<unsigned long>(hr));
  showNotice(std::wstring(L"Встроенный браузер не запустился: 0x") + code);
}

// A browser control in the window, set up; otherwise the failure, with
// w->closed set when the user closed the window meanwhile.
HRESULT attachBrowser(WebView* w) {
  HRESULT hr = E_FAIL;
  w->controller = createController(w->source, w->window, w->dataDir, hr, w->closed);
  if (!w->controller) return FAILED(hr) ? hr : E_FAIL;
  if (FAILED(hr = w->controller->get_CoreWebView2(&w->view)) || !w->view)
    return FAILED(hr) ? hr : E_NOINTERFACE;
  if (!applySettings(w->view, w->debug) || !watchBrowser(w)) return E_FAIL;
  return S_OK;
}

void showBrowser(WebView* w) {
  fitController(w);
  w->controller->put_IsVisible(TRUE);
  focusPage(w);
}

// Everything that can fail, in order; false leaves w to be torn down.
bool openWindow(WebView* w, const WebViewOptions& options) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return false;
  w->comReady = true;
  // Without a runtime there is nothing to show: no window is ever created.
  // An elevated process takes only a runtime the user cannot change.
  w->source = findWebView2(isElevated());
  if (!w->source.found()) {
    tellCreationFailure(noRuntimeFound);
    return false;
  }
  w->dataDir = options.dataDir;
  w->debug = options.debug;
  w->window = createHiddenWindow(w, options);
  if (!w->window) return false;
  HRESULT hr = attachBrowser(w);
  if (FAILED(hr) && !w->closed) tellCreationFailure(hr);
  return SUCCEEDED(hr);
}

// Ends the message loop for good, the user told why.
void giveUp(WebView* w, const wchar_t* text) {
  w->gaveUp = true;
  if (text) showNotice(text);
  PostQuitMessage(1);
}

// Counts one more recovery of the browser; false when the minute's share is
// used up.
bool mayRecover(WebView* w) {
  const ULONGLONG now = GetTickCount64();
  while (!w->restarts.empty() && now - w->restarts.front() >= 60000) w->restarts.pop_front();
  if (w->restarts.size() >= restartsPerMinute) return false;
  w->restarts.push_back(now);
  return true;
}

// The browser process has ended and the control with it: a new one in the
// same window, back at the page. A browser that keeps dying is given up.
void restartBrowser(WebView* w) {
  // The wait for the new control handles messages, a late word of the old
  // control's crash among them.
  if (w->gaveUp || w->restarting || !w->window) return;
  releaseBrowser(w);
  if (!mayRecover(w)) return giveUp(w, browserStoppedText);
  w->restarting = true;
  HRESULT hr = attachBrowser(w);
  w->restarting = false;
  // The user closed the window meanwhile: the loop ends as any close does,
  // with nothing more to tell.
  if (w->closed) return releaseBrowser(w);
  if (FAILED(hr)) {
    tellCreationFailure(hr);
    return giveUp(w, nullptr);
  }
  showBrowser(w);
  if (!w->url.empty()) w->view->Navigate(w->url.c_str());
}

// The page's render process has ended: the control shows an error page
// until the page is loaded again.
void reloadPage(WebView* w) {
  if (w->gaveUp || w->restarting || !w->view) return;
  if (!mayRecover(w)) return giveUp(w, browserStoppedText);
  w->view->Reload();
}

void teardown(WebView* w) {
  releaseBrowser(w);
  if (w->window) DestroyWindow(w->window);
  if (w->comReady) CoUninitialize();
  delete w;
}

}  // namespace

WebView* webviewCreate(const WebViewOptions& options) {
  auto* w = new WebView;
  w->autoFocus = options.autoFocus;
  w->centre = options.centre;
  w->width = options.width;
  w->height = options.height;
  if (!openWindow(w, options)) {
    teardown(w);
    return nullptr;
  }
  ShowWindow(w->window, SW_SHOWNORMAL);
  UpdateWindow(w->window);
  SetForegroundWindow(w->window);
  showBrowser(w);
  holdShutdownIn(w->window);
  return w;
}

void webviewSetSize(WebView* w, int width, int height, SizeHint hint) {
  if (!w || !w->window) return;
  w->width = width;
  w->height = height;
  w->hint = hint;
  DWORD style = windowStyle(w->window);
  if (hint == SizeHint::Fixed)
    style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  else
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  SetWindowLongPtrW(w->window, GWL_STYLE, static_cast<LONG_PTR>(style));
  SIZE size = outerSize(width, height, style, windowDpi(w->window));
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
  POINT at{0, 0};
  if (w->centre)
    at = centredOnPrimary(size);
  else
    flags |= SWP_NOMOVE;
  SetWindowPos(w->window, nullptr, at.x, at.y, size.cx, size.cy, flags);
}

void webviewPresent(WebView* w) {
  if (w && w->window) PostMessageW(w->window, presentMessage, 0, 0);
}

void webviewNavigate(WebView* w, const std::string& url) {
  if (!w) return;
  *w->origin = urlOrigin(url);
  w->url = widen(url);
  if (w->view) w->view->Navigate(w->url.c_str());
}

bool webviewRun(WebView* w) {
  if (!w || !w->window) return true;
  if (w->gaveUp) return false;
  w->running = true;
  MSG msg;
  // Giving up posts the quit message that ends this loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  w->running = false;
  return !w->gaveUp;
}

void webviewDestroy(WebView* w) {
  if (w) teardown(w);
}

}  // namespace platform
