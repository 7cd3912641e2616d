// The WebView2 declarations against the SDK's published facts: each IID, and
// the vtable slot each declared method lands in when called.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <array>
#include <cwctype>
#include <string>
#include <utility>

#include "webview2_windows.h"

namespace {

using namespace webview2;

// The IIDs as the SDK documents them.
struct IidCase {
  // Only labels a failure message; no check depends on it.
  const char* name;
  // A reference, so the check reads the very constant the header declares and not a copy of it.
  const IID& declared;
  // Lower-case hex with dashes and without braces. The test adds the braces itself, so an entry
  // that has them would never match.
  const wchar_t* documented;
};

// The expected side is kept as text, independent of the declared GUID structures, so a mistyped
// field in a declaration cannot also slip into the value it is compared with.
const IidCase iidCases[] = {
    {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", IID_EnvironmentCompletedHandler,
     L"4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
    {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", IID_ControllerCompletedHandler,
     L"6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
    {"ICoreWebView2NewWindowRequestedEventHandler", IID_NewWindowRequestedEventHandler,
     L"d4c185fe-c81c-4989-97af-2d3fa7ab5651"},
    {"ICoreWebView2Environment", IID_Environment, L"b96d755e-0319-4e92-a296-23436f46a1fc"},
    {"ICoreWebView2Controller", IID_Controller, L"4d00c0d1-9434-4eb6-8078-8697a560334f"},
    {"ICoreWebView2Settings", IID_Settings, L"e562e4f0-d7fa-43ac-8d71-c05150499f00"},
    {"ICoreWebView2", IID_CoreWebView2, L"76eceacb-0462-4d94-ac83-423a6793775e"},
    {"ICoreWebView2NewWindowRequestedEventArgs", IID_NewWindowRequestedEventArgs,
     L"34acb11c-fc37-4418-9132-f9c21d1eafb9"},
    {"ICoreWebView2NavigationStartingEventHandler", IID_NavigationStartingEventHandler,
     L"9adbe429-f36d-432b-9ddc-f8881fbd76e3"},
    {"ICoreWebView2ProcessFailedEventHandler", IID_ProcessFailedEventHandler,
     L"79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"},
    {"ICoreWebView2NavigationStartingEventArgs", IID_NavigationStartingEventArgs,
     L"5b495469-e119-438a-9b18-7604f25f2e49"},
    {"ICoreWebView2ProcessFailedEventArgs", IID_ProcessFailedEventArgs,
     L"8155a9a4-1474-4a86-8cae-151b0fa6b8ca"},
};

// StringFromGUID2 writes its hex digits in upper case while the table is in lower case; without
// this every IID containing a letter would differ. The argument is taken by value, so the caller's
// text is left alone.
std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

TEST(WebView2Declarations, IidsAreTheDocumentedOnes) {
  for (const IidCase& c : iidCases) {
    // A GUID in text form is 38 characters with its braces, 39 with the terminating null, so 40 is
    // enough.
    wchar_t text[40] = {};
    // The call returns 0 when the buffer is too small; stopping here keeps a conversion failure
    // from being reported as a wrong IID.
    ASSERT_GT(StringFromGUID2(c.declared, text, 40), 0) << c.name;
    // For the first entry, {4E8A3389-...} is lowered to {4e8a3389-...} and compared with the
    // documented text put in braces.
    EXPECT_EQ(lower(text), std::wstring(L"{") + c.documented + L"}") << c.name;
  }
}

// A stand-in COM object whose every vtable slot returns its own index, so a
// call through a declared method tells which slot the runtime would be asked
// for. The x64 calling convention lets one-argument functions stand in for
// methods with more arguments: the callee never reads the rest.
template <size_t N>
HRESULT STDMETHODCALLTYPE slotIndex(void*) {
  // N is part of the function's type, so each slot has a function of its own. The small
  // non-negative result comes back through the HRESULT unchanged: slot 12 returns 12.
  return static_cast<HRESULT>(N);
}

// Turns the sequence 0, 1, 2... into a table whose element i is the address of slotIndex<i>;
// position and returned number agree by construction.
template <size_t... N>
std::array<void*, sizeof...(N)> slotTable(std::index_sequence<N...>) {
  return {reinterpret_cast<void*>(&slotIndex<N>)...};
}

// Has the memory layout of a COM object: a virtual call reads the first pointer of the object and
// indexes the table it finds there.
struct SlotProbe {
  // Not owned; the table must outlive every call made through the probe.
  void** vtable;
};

// No real Interface object exists behind the result, so it is good only for virtual calls, which
// need nothing but the vtable pointer.
template <typename Interface>
Interface* probeAs(SlotProbe* probe) {
  return reinterpret_cast<Interface*>(probe);
}

struct SlotCase {
  const char* method;
  // Counted from zero with IUnknown's three methods included (QueryInterface 0, AddRef 1, Release
  // 2), so an interface's first own method is 3. An HRESULT, to compare directly with what the
  // call returns.
  HRESULT documented;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  HRESULT (*call)(SlotProbe*);
};

const SlotCase slotCases[] = {
    {"EnvironmentCompletedHandler::Invoke", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(p)->Invoke(
           S_OK, nullptr);
     }},
    {"ControllerCompletedHandler::Invoke", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(p)->Invoke(
           S_OK, nullptr);
     }},
    {"NewWindowRequestedEventHandler::Invoke", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2NewWindowRequestedEventHandler>(p)->Invoke(nullptr, nullptr);
     }},
    {"Environment::CreateCoreWebView2Controller", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2Environment>(p)->CreateCoreWebView2Controller(nullptr, nullptr);
     }},
    {"Controller::put_IsVisible", 4,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Controller>(p)->put_IsVisible(TRUE); }},
    {"Controller::put_Bounds", 6,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Controller>(p)->put_Bounds(RECT{}); }},
    {"Controller::MoveFocus", 12,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2Controller>(p)->MoveFocus(moveFocusProgrammatic);
     }},
    {"Controller::NotifyParentWindowPositionChanged", 23,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2Controller>(p)->NotifyParentWindowPositionChanged();
     }},
    {"Controller::Close", 24,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Controller>(p)->Close(); }},
    {"Controller::get_CoreWebView2", 25,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Controller>(p)->get_CoreWebView2(nullptr); }},
    {"CoreWebView2::get_Settings", 3,
     [](SlotProbe* p) { return probeAs<ICoreWebView2>(p)->get_Settings(nullptr); }},
    {"CoreWebView2::Navigate", 5,
     [](SlotProbe* p) { return probeAs<ICoreWebView2>(p)->Navigate(L"http://127.0.0.1/"); }},
    {"CoreWebView2::add_NavigationStarting", 7,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2>(p)->add_NavigationStarting(nullptr, nullptr);
     }},
    {"CoreWebView2::add_ProcessFailed", 25,
     [](SlotProbe* p) { return probeAs<ICoreWebView2>(p)->add_ProcessFailed(nullptr, nullptr); }},
    {"NavigationStartingEventArgs::get_Uri", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2NavigationStartingEventArgs>(p)->get_Uri(nullptr);
     }},
    {"NavigationStartingEventArgs::put_Cancel", 8,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2NavigationStartingEventArgs>(p)->put_Cancel(TRUE);
     }},
    {"ProcessFailedEventArgs::get_ProcessFailedKind", 3,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2ProcessFailedEventArgs>(p)->get_ProcessFailedKind(nullptr);
     }},
    {"CoreWebView2::add_NewWindowRequested", 44,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2>(p)->add_NewWindowRequested(nullptr, nullptr);
     }},
    {"Settings::put_IsStatusBarEnabled", 10,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Settings>(p)->put_IsStatusBarEnabled(FALSE); }},
    {"Settings::put_AreDevToolsEnabled", 12,
     [](SlotProbe* p) { return probeAs<ICoreWebView2Settings>(p)->put_AreDevToolsEnabled(FALSE); }},
    {"Settings::put_AreDefaultContextMenusEnabled", 14,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2Settings>(p)->put_AreDefaultContextMenusEnabled(FALSE);
     }},
    {"Settings::put_IsZoomControlEnabled", 18,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2Settings>(p)->put_IsZoomControlEnabled(FALSE);
     }},
    {"NewWindowRequestedEventArgs::put_Handled", 6,
     [](SlotProbe* p) {
       return probeAs<ICoreWebView2NewWindowRequestedEventArgs>(p)->put_Handled(TRUE);
     }},
    {"IUnknown::Release", 2,
     [](SlotProbe* p) {
       return static_cast<HRESULT>(probeAs<ICoreWebView2Controller>(p)->Release());
     }},
};

TEST(WebView2Declarations, MethodsSitInTheDocumentedSlots) {
  // Indices 0 to 63 cover the highest documented slot, 44, with room for a declaration that lands
  // somewhat too far. A call beyond 63 would read past the array, so a case with a higher slot
  // needs a larger table.
  static std::array<void*, 64> table = slotTable(std::make_index_sequence<64>());
  SlotProbe probe{table.data()};
  for (const SlotCase& c : slotCases) EXPECT_EQ(c.call(&probe), c.documented) << c.method;
}

}  // namespace
