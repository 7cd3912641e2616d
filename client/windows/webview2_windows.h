// The few WebView2 COM interfaces the window host uses, declared here because
// no SDK header is part of the build. Only the methods the host calls are
// named; every earlier slot is a placeholder, so each named method sits at the
// vtable index the runtime expects. Nothing after the last named method is
// declared: the host never calls past it.
//
// Sources: the interface IIDs are the uuid attributes of the Microsoft Edge
// WebView2 SDK (Microsoft.Web.WebView2, release 1.0 and later: WebView2.h,
// generated from webview2.idl, and the Win32 reference pages of the WebView2
// documentation). Slot numbers count QueryInterface, AddRef and Release as
// 0, 1 and 2, then the methods in the order the SDK header declares them.
// tests/windows/webview2_com_test.cpp holds the same facts as a table and
// checks these declarations against it.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <cstdint>

namespace webview2 {

// EventRegistrationToken of the SDK: what an add_ method hands back.
struct EventToken {
  int64_t value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC.
constexpr int moveFocusProgrammatic = 0;

// COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: the browser
// process is gone and the controller with it.
constexpr int browserProcessExited = 0;
// COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: the main frame's
// renderer is gone; a new one shows an error page until Reload.
constexpr int renderProcessExited = 1;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

#define WEBVIEW2_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE unused##n() = 0

// 4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d. Implemented by the host.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Environment* createdEnvironment) = 0;
};

// 6c4819f3-c9b7-4260-8127-c9f5bde7f68c. Implemented by the host.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* createdController) = 0;
};

// d4c185fe-c81c-4989-97af-2d3fa7ab5651. Implemented by the host.
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// 9adbe429-f36d-432b-9ddc-f8881fbd76e3. Implemented by the host.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// 79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1. Implemented by the host.
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// b96d755e-0319-4e92-a296-23436f46a1fc.
struct ICoreWebView2Environment : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// 4d00c0d1-9434-4eb6-8078-8697a560334f.
struct ICoreWebView2Controller : IUnknown {
  WEBVIEW2_UNUSED(3);  // get_IsVisible
  // 4
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  WEBVIEW2_UNUSED(5);  // get_Bounds
  // 6
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  WEBVIEW2_UNUSED(7);   // get_ZoomFactor
  WEBVIEW2_UNUSED(8);   // put_ZoomFactor
  WEBVIEW2_UNUSED(9);   // add_ZoomFactorChanged
  WEBVIEW2_UNUSED(10);  // remove_ZoomFactorChanged
  WEBVIEW2_UNUSED(11);  // SetBoundsAndZoomFactor
  // 12
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  WEBVIEW2_UNUSED(13);  // add_MoveFocusRequested
  WEBVIEW2_UNUSED(14);  // remove_MoveFocusRequested
  WEBVIEW2_UNUSED(15);  // add_GotFocus
  WEBVIEW2_UNUSED(16);  // remove_GotFocus
  WEBVIEW2_UNUSED(17);  // add_LostFocus
  WEBVIEW2_UNUSED(18);  // remove_LostFocus
  WEBVIEW2_UNUSED(19);  // add_AcceleratorKeyPressed
  WEBVIEW2_UNUSED(20);  // remove_AcceleratorKeyPressed
  WEBVIEW2_UNUSED(21);  // get_ParentWindow
  WEBVIEW2_UNUSED(22);  // put_ParentWindow
  // 23
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // 24
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // 25
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// e562e4f0-d7fa-43ac-8d71-c05150499f00.
struct ICoreWebView2Settings : IUnknown {
  WEBVIEW2_UNUSED(3);  // get_IsScriptEnabled
  WEBVIEW2_UNUSED(4);  // put_IsScriptEnabled
  WEBVIEW2_UNUSED(5);  // get_IsWebMessageEnabled
  WEBVIEW2_UNUSED(6);  // put_IsWebMessageEnabled
  WEBVIEW2_UNUSED(7);  // get_AreDefaultScriptDialogsEnabled
  WEBVIEW2_UNUSED(8);  // put_AreDefaultScriptDialogsEnabled
  WEBVIEW2_UNUSED(9);  // get_IsStatusBarEnabled
  // 10
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  WEBVIEW2_UNUSED(11);  // get_AreDevToolsEnabled
  // 12
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  WEBVIEW2_UNUSED(13);  // get_AreDefaultContextMenusEnabled
  // 14
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  WEBVIEW2_UNUSED(15);  // get_AreHostObjectsAllowed
  WEBVIEW2_UNUSED(16);  // put_AreHostObjectsAllowed
  WEBVIEW2_UNUSED(17);  // get_IsZoomControlEnabled
  // 18
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
};

// 76eceacb-0462-4d94-ac83-423a6793775e.
struct ICoreWebView2 : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  WEBVIEW2_UNUSED(4);  // get_Source
  // 5
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  WEBVIEW2_UNUSED(6);  // NavigateToString
  // 7
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* eventHandler, EventToken* token) = 0;
  // 8 to 24: remove_NavigationStarting, then the content, source, history,
  // navigation-completed, frame, script dialog and permission events.
  WEBVIEW2_UNUSED(8);
  WEBVIEW2_UNUSED(9);
  WEBVIEW2_UNUSED(10);
  WEBVIEW2_UNUSED(11);
  WEBVIEW2_UNUSED(12);
  WEBVIEW2_UNUSED(13);
  WEBVIEW2_UNUSED(14);
  WEBVIEW2_UNUSED(15);
  WEBVIEW2_UNUSED(16);
  WEBVIEW2_UNUSED(17);
  WEBVIEW2_UNUSED(18);
  WEBVIEW2_UNUSED(19);
  WEBVIEW2_UNUSED(20);
  WEBVIEW2_UNUSED(21);
  WEBVIEW2_UNUSED(22);
  WEBVIEW2_UNUSED(23);
  WEBVIEW2_UNUSED(24);
  // 25
  virtual HRESULT STDMETHODCALLTYPE
  add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* eventHandler, EventToken* token) = 0;
  // 26 to 30: remove_ProcessFailed, the document-created scripts,
  // ExecuteScript and CapturePreview.
  WEBVIEW2_UNUSED(26);
  WEBVIEW2_UNUSED(27);
  WEBVIEW2_UNUSED(28);
  WEBVIEW2_UNUSED(29);
  WEBVIEW2_UNUSED(30);
  // 31
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // 32 to 43: the web messages, the DevTools protocol, get_BrowserProcessId,
  // history moves, GetDevToolsProtocolEventReceiver and Stop.
  WEBVIEW2_UNUSED(32);
  WEBVIEW2_UNUSED(33);
  WEBVIEW2_UNUSED(34);
  WEBVIEW2_UNUSED(35);
  WEBVIEW2_UNUSED(36);
  WEBVIEW2_UNUSED(37);
  WEBVIEW2_UNUSED(38);
  WEBVIEW2_UNUSED(39);
  WEBVIEW2_UNUSED(40);
  WEBVIEW2_UNUSED(41);
  WEBVIEW2_UNUSED(42);
  WEBVIEW2_UNUSED(43);
  // 44
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* eventHandler, EventToken* token) = 0;
};

// 34acb11c-fc37-4418-9132-f9c21d1eafb9.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  WEBVIEW2_UNUSED(3);  // get_Uri
  WEBVIEW2_UNUSED(4);  // put_NewWindow
  WEBVIEW2_UNUSED(5);  // get_NewWindow
  // 6
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// 5b495469-e119-438a-9b18-7604f25f2e49.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // 3: the URI, freed by the caller with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  WEBVIEW2_UNUSED(4);  // get_IsUserInitiated
  WEBVIEW2_UNUSED(5);  // get_IsRedirected
  WEBVIEW2_UNUSED(6);  // get_RequestHeaders
  WEBVIEW2_UNUSED(7);  // get_Cancel
  // 8
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// 8155a9a4-1474-4a86-8cae-151b0fa6b8ca.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // 3
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

#undef WEBVIEW2_UNUSED

// The IIDs, in the field order of a GUID.
inline constexpr IID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID IID_NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID IID_Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr IID IID_Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr IID IID_Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr IID IID_CoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID IID_NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};

inline constexpr IID IID_NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID IID_ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr IID IID_NavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr IID IID_ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};

// Entry points. The loader's exported function (WebView2Loader.dll) and the
// one the runtime's client DLL (EmbeddedBrowserWebView.dll) exports for it;
// runtimeKind 0 is an installed (Evergreen) runtime. Environment options are
// left null: the defaults are what the host wants.
using CreateEnvironmentWithOptions = HRESULT(STDMETHODCALLTYPE*)(
    LPCWSTR browserExecutableFolder, LPCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using CreateEnvironmentWithOptionsInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeKind, LPCWSTR userDataFolder,
    IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace webview2
