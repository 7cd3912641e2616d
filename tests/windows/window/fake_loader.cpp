// A stand-in for the WebView2 loader library, placed beside the window host's
// test executable: it plays the runtime's side of the conversation (answering
// through the message queue, as the runtime does) and logs what it is asked.
// The scenario is chosen by the test through fakeWebView2Scenario.
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "webview2_windows.h"
#include "wide_windows.h"

using namespace webview2;

namespace {

// Compared by exact text at each decision point, so a name that no branch tests for behaves like
// "ok".
std::string scenario = "ok";
std::string log;
// Answers waiting for the timer, run in the order they were posted.
std::vector<std::function<void()>> queued;
// The host's latest registration of each kind. A later add_ call replaces the pointer, and a
// change of scenario leaves it in place.
ICoreWebView2NewWindowRequestedEventHandler* popupHandler = nullptr;
ICoreWebView2NavigationStartingEventHandler* navigationHandler = nullptr;
ICoreWebView2ProcessFailedEventHandler* crashHandler = nullptr;

// One line per event, ended by a newline, so a test can match a whole line: "zoom=0" is not found
// inside a longer entry.
void note(const std::string& line) {
  log += line + "\n";
}

std::string utf8(LPCWSTR s) {
  return platform::narrow(s);
}

void CALLBACK runQueued(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  // The queue is taken out before anything runs, because an answer may post another: the
  // environment's completion can ask for a controller. That addition goes to the emptied queue and
  // gets its own timer, and the loop below is not disturbed.
  auto work = std::move(queued);
  queued.clear();
  for (auto& f : work) f();
}

// Later, from the caller's message loop.
void post(std::function<void()> f) {
  queued.push_back(std::move(f));
  // With no window the system picks a fresh timer id for each call, and runQueued is dispatched on
  // this thread only while it handles messages. Two posts before the first tick set two timers:
  // the first runs both jobs, the second finds an empty queue.
  SetTimer(nullptr, 0, 1, runQueued);
}

// Objects live for the whole test process: nothing to count.
template <typename Interface>
struct Fake : Interface {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed non-zero counts, so a Release never looks like the last one.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Used as FAKE_UNUSED(n); the semicolon keeps one slot a line.
#define FAKE_UNUSED(n)                             \
  HRESULT STDMETHODCALLTYPE unused##n() override { \
    return E_NOTIMPL;                              \
  }

struct Args : Fake<ICoreWebView2NewWindowRequestedEventArgs> {
  // Each number overrides the slot of that name in the interface. The interface sets the slot
  // order, so the order of the overrides here does not matter.
  FAKE_UNUSED(3);
  FAKE_UNUSED(4);
  FAKE_UNUSED(5);
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    note("handled=" + std::to_string(handled));
    return S_OK;
  }
} args;

// A navigation the page starts, to uri.
struct NavigationArgs : Fake<ICoreWebView2NavigationStartingEventArgs> {
  std::wstring uri;
  // Stays FALSE unless the handler calls put_Cancel, so a handler that does nothing lets the
  // navigation go on.
  BOOL cancelled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    // Room for the terminator too: with two-byte wchar_t, "ab" takes (2 + 1) * 2 = 6 bytes. The
    // block comes from the COM task allocator because the caller frees it with CoTaskMemFree.
    size_t bytes = (uri.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(*out, uri.c_str(), bytes);
    return S_OK;
  }
  FAKE_UNUSED(4);
  FAKE_UNUSED(5);
  FAKE_UNUSED(6);
  FAKE_UNUSED(7);
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel;
    return S_OK;
  }
};

struct CrashArgs : Fake<ICoreWebView2ProcessFailedEventArgs> {
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return S_OK;
  }
};

struct Settings : Fake<ICoreWebView2Settings> {
  FAKE_UNUSED(3);
  FAKE_UNUSED(4);
  FAKE_UNUSED(5);
  FAKE_UNUSED(6);
  FAKE_UNUSED(7);
  FAKE_UNUSED(8);
  FAKE_UNUSED(9);
  FAKE_UNUSED(11);
  FAKE_UNUSED(13);
  FAKE_UNUSED(15);
  FAKE_UNUSED(16);
  FAKE_UNUSED(17);
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override {
    note("statusbar=" + std::to_string(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    note("devtools=" + std::to_string(on));
    // The call is logged even when it fails. By now the host already holds a controller, which is
    // why the test expects a "close" line in this scenario and in no other failing one.
    return scenario == "settings-fail" ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    note("contextmenus=" + std::to_string(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override {
    note("zoom=" + std::to_string(on));
    return S_OK;
  }
} settings;

// One view serves every controller, so a control made after a crash registers its handlers over
// those of the one before.
struct View : Fake<ICoreWebView2> {
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = &settings;
    return S_OK;
  }
  FAKE_UNUSED(4);
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Only logged: no navigation-starting event follows from here. A test raises that itself
    // through fakeWebView2Navigation.
    note("navigate=" + utf8(uri));
    return S_OK;
  }
  FAKE_UNUSED(6);
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventToken* token) override {
    note("navigation-handler");
    // The pointer is kept beyond this call, so it needs a reference of its own.
    h->AddRef();
    navigationHandler = h;
    token->value = 2;
    return S_OK;
  }
  FAKE_UNUSED(8);
  FAKE_UNUSED(9);
  FAKE_UNUSED(10);
  FAKE_UNUSED(11);
  FAKE_UNUSED(12);
  FAKE_UNUSED(13);
  FAKE_UNUSED(14);
  FAKE_UNUSED(15);
  FAKE_UNUSED(16);
  FAKE_UNUSED(17);
  FAKE_UNUSED(18);
  FAKE_UNUSED(19);
  FAKE_UNUSED(20);
  FAKE_UNUSED(21);
  FAKE_UNUSED(22);
  FAKE_UNUSED(23);
  FAKE_UNUSED(24);
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventToken* token) override {
    note("crash-handler");
    h->AddRef();
    crashHandler = h;
    token->value = 3;
    return S_OK;
  }
  FAKE_UNUSED(26);
  FAKE_UNUSED(27);
  FAKE_UNUSED(28);
  FAKE_UNUSED(29);
  FAKE_UNUSED(30);
  HRESULT STDMETHODCALLTYPE Reload() override {
    note("reload");
    return S_OK;
  }
  FAKE_UNUSED(32);
  FAKE_UNUSED(33);
  FAKE_UNUSED(34);
  FAKE_UNUSED(35);
  FAKE_UNUSED(36);
  FAKE_UNUSED(37);
  FAKE_UNUSED(38);
  FAKE_UNUSED(39);
  FAKE_UNUSED(40);
  FAKE_UNUSED(41);
  FAKE_UNUSED(42);
  FAKE_UNUSED(43);
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventToken* token) override {
    note("popup-handler");
    h->AddRef();
    popupHandler = h;
    token->value = 1;
    return S_OK;
  }
} view;

struct Controller : Fake<ICoreWebView2Controller> {
  FAKE_UNUSED(3);
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL on) override {
    note("visible=" + std::to_string(on));
    return S_OK;
  }
  FAKE_UNUSED(5);
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    // Only the size is logged, not the position: left 10, top 20, right 430, bottom 780 gives
    // "bounds=420x760".
    note("bounds=" + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  FAKE_UNUSED(7);
  FAKE_UNUSED(8);
  FAKE_UNUSED(9);
  FAKE_UNUSED(10);
  FAKE_UNUSED(11);
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    note("focus=" + std::to_string(reason));
    return S_OK;
  }
  FAKE_UNUSED(13);
  FAKE_UNUSED(14);
  FAKE_UNUSED(15);
  FAKE_UNUSED(16);
  FAKE_UNUSED(17);
  FAKE_UNUSED(18);
  FAKE_UNUSED(19);
  FAKE_UNUSED(20);
  FAKE_UNUSED(21);
  FAKE_UNUSED(22);
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    note("close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    *out = &view;
    return S_OK;
  }
} controller;

struct Environment : Fake<ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Visibility is read at the moment of the call, which tells a first creation ("parent window
    // hidden") from a restart in a window already on screen ("parent window shown").
    note(std::string("parent ") + (IsWindow(parent) ? "window" : "none") +
         (IsWindowVisible(parent) ? " shown" : " hidden"));
    // The answer that never comes, as from a runtime that is stuck.
    if (scenario == "controller-hangs") return S_OK;
    // Held until the posted answer has run, since the host may drop its own reference once this
    // call returns.
    handler->AddRef();
    post([handler] {
      // Read when the answer runs, not when it was posted: a scenario changed in between decides
      // the outcome.
      if (scenario == "controller-fails")
        handler->Invoke(E_ACCESSDENIED, nullptr);
      else
        handler->Invoke(S_OK, &controller);
      handler->Release();
    });
    return S_OK;
  }
} environment;

}  // namespace

// Success takes two rounds of the message loop: this call posts the environment, the host asks
// that for a controller, and the controller is posted in turn.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browserFolder, LPCWSTR userDataFolder, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  note("browser=" + std::string(browserFolder ? utf8(browserFolder) : "default"));
  note("userdata=" + utf8(userDataFolder));
  // The loader's answers when it finds no runtime, and when it may not use one.
  if (scenario == "loader-fails") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Both refusals come back as the return value, and the handler is never invoked.
  if (scenario == "loader-refuses") return E_ACCESSDENIED;
  handler->AddRef();
  post([handler] {
    // These failures arrive through the handler after a successful return. ERROR_INVALID_STATE is
    // 5023, or 0x139F, so the host sees 0x8007139F.
    if (scenario == "environment-fails")
      handler->Invoke(E_FAIL, nullptr);
    else if (scenario == "profile-fails")  // the profile is in use by another runtime
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
    else
      handler->Invoke(S_OK, &environment);
    handler->Release();
  });
  return S_OK;
}

// The installed runtime's entry point, for when this library stands in for
// the runtime's client DLL.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool checkRunningInstance, int runtimeKind, LPCWSTR userDataFolder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  note("internal check=" + std::to_string(checkRunningInstance) +
       " kind=" + std::to_string(runtimeKind) + " options=" + (options ? "some" : "none"));
  // The null browser folder adds "browser=default" after the internal line, and the scenarios
  // apply here as well.
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, userDataFolder, options, handler);
}

// Also the way to get a fresh log in mid-test: naming "ok" again drops the old lines but keeps
// handlers and queued answers.
extern "C" __declspec(dllexport) void fakeWebView2Scenario(const char* name) {
  scenario = name;
  log.clear();
}

extern "C" __declspec(dllexport) const char* fakeWebView2Log() {
  // Points into the live log, so it holds only until the next note or scenario change; copy it to
  // keep it.
  return log.c_str();
}

// What the runtime asks before the page goes to uri: 1 when the host
// cancelled it, 0 when not, -1 with no handler.
extern "C" __declspec(dllexport) int fakeWebView2Navigation(const wchar_t* uri) {
  if (!navigationHandler) return -1;
  NavigationArgs navigation;
  navigation.uri = uri;
  // The handler must decide before it returns: the arguments are on this stack frame and the
  // answer is read right after.
  navigationHandler->Invoke(&view, &navigation);
  return navigation.cancelled ? 1 : 0;
}

// What the runtime tells when one of its processes fails.
extern "C" __declspec(dllexport) void fakeWebView2ProcessFailed(int kind) {
  CrashArgs crash;
  crash.kind = kind;
  // The handler runs inside this call, but a new environment or controller it asks for arrives
  // only once the test handles messages.
  if (crashHandler) crashHandler->Invoke(&view, &crash);
}

// What the runtime does when the page asks for a new window.
extern "C" __declspec(dllexport) void fakeWebView2PopUp() {
  // The host's answer shows only in the log, as "handled=1" when it takes the request over.
  if (popupHandler) popupHandler->Invoke(&view, &args);
}
