// The current user's Internet settings key and the WinINet notification.
#include <windows.h>

#include <mutex>

#include "../platform.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

const wchar_t* const keyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::mutex keyMu;
HKEY openKey = nullptr;

std::string regError(const std::string& what, LSTATUS rc) {
  return what + ": " + systemMessage(static_cast<DWORD>(rc));
}

Value readString(HKEY key, const std::wstring& name, DWORD type, DWORD size) {
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = size;
  if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                       &got) != ERROR_SUCCESS)
    return {};
  text.resize(got / sizeof(wchar_t));
  // Stored strings usually end in a terminating zero, not part of the value.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  Value v;
  v.type = type == REG_EXPAND_SZ ? ValueType::ExpandString : ValueType::String;
  v.text = narrow(text);
  return v;
}

}  // namespace

std::string proxyKeyOpen() {
  std::lock_guard lock(keyMu);
  if (openKey) RegCloseKey(openKey);
  openKey = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &openKey);
  if (rc != ERROR_SUCCESS) {
    openKey = nullptr;
    return regError("open Internet Settings", rc);
  }
  return {};
}

Value proxyKeyRead(const std::string& name) {
  std::lock_guard lock(keyMu);
  if (!openKey) return {};
  std::wstring wname = widen(name);
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(openKey, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return {};
  Value v;
  if (type == REG_DWORD || type == REG_QWORD) {
    uint64_t number = 0;
    DWORD got = sizeof number;
    if (size > sizeof number ||
        RegQueryValueExW(openKey, wname.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                         &got) != ERROR_SUCCESS)
      return {};
    v.type = type == REG_DWORD ? ValueType::Dword : ValueType::Qword;
    v.number = type == REG_DWORD ? static_cast<uint32_t>(number) : number;
    return v;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) return readString(openKey, wname, type, size);
  v.type = ValueType::Other;
  return v;
}

std::string proxyKeyWriteDword(const std::string& name, uint32_t value) {
  std::lock_guard lock(keyMu);
  if (!openKey) return "Internet Settings is not open";
  DWORD data = value;
  LSTATUS rc = RegSetValueExW(openKey, widen(name).c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&data), sizeof data);
  return rc == ERROR_SUCCESS ? std::string() : regError("write " + name, rc);
}

std::string proxyKeyWriteString(const std::string& name, const std::string& value) {
  std::lock_guard lock(keyMu);
  if (!openKey) return "Internet Settings is not open";
  std::wstring data = widen(value);
  LSTATUS rc = RegSetValueExW(openKey, widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? std::string() : regError("write " + name, rc);
}

std::string proxyKeyDelete(const std::string& name) {
  std::lock_guard lock(keyMu);
  if (!openKey) return "Internet Settings is not open";
  LSTATUS rc = RegDeleteValueW(openKey, widen(name).c_str());
  return rc == ERROR_SUCCESS ? std::string() : regError("delete " + name, rc);
}

void proxyKeyClose() {
  std::lock_guard lock(keyMu);
  if (openKey) RegCloseKey(openKey);
  openKey = nullptr;
}

// wininet.dll comes from the system folder only, never from the search path,
// and is loaded on the first notification.
void notifyInternetSettings(int option) {
  using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
  static SetOption setOption = [] {
    HMODULE lib = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Through void(*)(), the one function type every other converts from
    // without a warning.
    auto entry =
        lib ? reinterpret_cast<void (*)()>(GetProcAddress(lib, "InternetSetOptionW")) : nullptr;
    return reinterpret_cast<SetOption>(entry);
  }();
  if (setOption) setOption(nullptr, static_cast<DWORD>(option), nullptr, 0);
}

}  // namespace platform
