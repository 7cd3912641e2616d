// Finding a WebView2 runtime without the SDK's loader library, and creating
// the browser environment through it.
#pragma once

#include <string>

#include "webview2_windows.h"

namespace platform {

// Where the environment comes from: in a development build the loader library
// beside the executable when there is one, else the client DLL of the installed Evergreen runtime.
struct WebView2Source {
  std::wstring loaderDll;  // WebView2Loader.dll beside the executable
  std::wstring clientDll;  // the installed runtime's EmbeddedBrowserWebView.dll
  bool found() const { return !loaderDll.empty() || !clientDll.empty(); }
};

// The client DLL under a runtime's version folder, as the runtime lays it out.
std::wstring webview2ClientDll(const std::wstring& versionFolder);

// perMachineOnly (an elevated process): the per-user registration is passed
// over, as the user can change its files and its registry entry; only a
// runtime installed for the machine is used (besides a development build's
// loader).
WebView2Source findWebView2(bool perMachineOnly);

// Starts creating the environment with its profile in userDataFolder; the
// handler is called with the outcome, possibly before this returns. A failed
// HRESULT means the handler will not be called.
HRESULT createWebView2Environment(
    const WebView2Source& source, const std::wstring& userDataFolder,
    webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace platform
