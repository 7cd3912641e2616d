// The current user's Internet settings key and the WinINet notification.
#include <windows.h>
#include <wininet.h>

#include <mutex>
#include <vector>

#include "../platform.h"
#include "../startargs.h"
#include "message_windows.h"
#include "wide_windows.h"

namespace platform {

namespace {

const wchar_t* const keyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Guards openKey. It is not recursive: the proxyKey functions take it, and the helpers that use
// openKey expect it to be held already and must not lock it again.
std::mutex keyMu;
HKEY openKey = nullptr;

std::string regError(const std::string& what, LSTATUS rc) {
  return what + ": " + systemMessage(static_cast<DWORD>(rc));
}

// size is the byte count from the caller's earlier query. If the value has grown since, the read
// fails and an empty Value comes back. Variables such as %NAME% in an expandable string are
// returned unexpanded.
Value readString(HKEY key, const std::wstring& name, DWORD type, DWORD size) {
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = size;
  if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                       &got) != ERROR_SUCCESS)
    return {};
  // got counts bytes, including any stored zero: "ab" with its terminator is 6 bytes, so 3
  // characters here and 2 after the trimming below. An odd last byte is dropped by the division.
  text.resize(got / sizeof(wchar_t));
  // Stored strings usually end in a terminating zero, not part of the value.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  Value v;
  v.type = type == REG_EXPAND_SZ ? ValueType::ExpandString : ValueType::String;
  v.text = narrow(text);
  return v;
}

}  // namespace

// Has to succeed before the other proxyKey functions can do anything. Calling it again closes the
// earlier handle first, so none leaks. The right to create subkeys is there for valueKey, which
// may have to make one.
std::string proxyKeyOpen() {
  std::lock_guard lock(keyMu);
  if (openKey) RegCloseKey(openKey);
  openKey = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0,
                             KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &openKey);
  if (rc != ERROR_SUCCESS) {
    openKey = nullptr;
    return regError("open Internet Settings", rc);
  }
  return {};
}

// Asks for type and size first, without data, then reads according to the type. A closed key, a
// missing value and a failed read all give the same default Value, so the caller cannot tell them
// apart.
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
    // A value larger than the 8-byte buffer is refused. A shorter one leaves the upper bytes zero,
    // as number starts at 0 and the bytes are stored low end first.
    if (size > sizeof number ||
        RegQueryValueExW(openKey, wname.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                         &got) != ERROR_SUCCESS)
      return {};
    v.type = type == REG_DWORD ? ValueType::Dword : ValueType::Qword;
    v.number = type == REG_DWORD ? static_cast<uint32_t>(number) : number;
    return v;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) return readString(openKey, wname, type, size);
  // Binary, multi-string and other types are reported by kind only; proxyKeyReadStored is the one
  // that returns their bytes.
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
  // The registry wants the size in bytes with the terminating zero included: "ab" is written as (2
  // + 1) * 2 = 6 bytes.
  std::wstring data = widen(value);
  LSTATUS rc = RegSetValueExW(openKey, widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? std::string() : regError("write " + name, rc);
}

// Deleting a value that does not exist is reported as an error here, unlike writing an absent
// value through proxyKeyWriteStored.
std::string proxyKeyDelete(const std::string& name) {
  std::lock_guard lock(keyMu);
  if (!openKey) return "Internet Settings is not open";
  LSTATUS rc = RegDeleteValueW(openKey, widen(name).c_str());
  return rc == ERROR_SUCCESS ? std::string() : regError("delete " + name, rc);
}

// An absent or unreadable policy is no policy: the user's key is in force.
bool proxyPerMachinePolicy() {
  // Starts at 1, so only a DWORD actually read as 0 turns the policy on.
  DWORD perUser = 1, size = sizeof perUser;
  LSTATUS rc =
      RegGetValueW(HKEY_LOCAL_MACHINE,
                   L"SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                   L"ProxySettingsPerUser", RRF_RT_REG_DWORD, nullptr, &perUser, &size);
  return rc == ERROR_SUCCESS && perUser == 0;
}

// Until the next proxyKeyOpen, reads return empty results and writes return an error. Closing
// twice does no harm.
void proxyKeyClose() {
  std::lock_guard lock(keyMu);
  if (openKey) RegCloseKey(openKey);
  openKey = nullptr;
}

namespace {

// The key holding a value named "Sub\\Name" (or the open key itself for a
// plain name), opened for reading and writing; created only when asked.
LSTATUS valueKey(const std::wstring& name, bool create, HKEY& key, std::wstring& leaf) {
  // Splits at the last backslash: "A\B\C" gives the subkey "A\B" and the leaf "C".
  size_t slash = name.rfind(L'\\');
  leaf = slash == std::wstring::npos ? name : name.substr(slash + 1);
  if (slash == std::wstring::npos) {
    // This handle is borrowed, not newly opened, so callers give the key back through
    // releaseValueKey and never close it themselves.
    key = openKey;
    return ERROR_SUCCESS;
  }
  std::wstring sub = name.substr(0, slash);
  REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
  if (create)
    return RegCreateKeyExW(openKey, sub.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr);
  return RegOpenKeyExW(openKey, sub.c_str(), 0, access, &key);
}

// Leaves the shared key open and closes only a subkey. It compares with openKey, so it must run
// under the same lock as the valueKey call it pairs with.
void releaseValueKey(HKEY key) {
  if (key && key != openKey) RegCloseKey(key);
}

StoredValue readStored(HKEY key, const std::wstring& leaf) {
  std::vector<BYTE> data(256);
  for (;;) {
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegQueryValueExW(key, leaf.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // Takes the size the system asks for, say 300 bytes after the first 256, or doubles when
      // that is no larger, so each retry has more room even if the value changes between calls.
      data.resize(size > data.size() ? size : data.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return {};
    // Type and bytes are kept exactly as stored, including a string's terminating zero, so
    // proxyKeyWriteStored can put back an identical value.
    return {true, type, std::string(reinterpret_cast<const char*>(data.data()), size)};
  }
}

}  // namespace

StoredValue proxyKeyReadStored(const std::string& name) {
  std::lock_guard lock(keyMu);
  if (!openKey) return {};
  HKEY key = nullptr;
  std::wstring leaf;
  if (valueKey(widen(name), false, key, leaf) != ERROR_SUCCESS) return {};
  StoredValue v = readStored(key, leaf);
  releaseValueKey(key);
  return v;
}

std::string proxyKeyWriteStored(const std::string& name, const StoredValue& value) {
  std::lock_guard lock(keyMu);
  if (!openKey) return "Internet Settings is not open";
  HKEY key = nullptr;
  std::wstring leaf;
  // The subkey is created only when there is a value to write, so restoring an absent value leaves
  // no empty key behind.
  LSTATUS rc = valueKey(widen(name), value.present, key, leaf);
  // An absent value under a missing key is absent already.
  if (!value.present && rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError("open " + name, rc);
  if (value.present) {
    rc = RegSetValueExW(key, leaf.c_str(), 0, value.type,
                        reinterpret_cast<const BYTE*>(value.bytes.data()),
                        static_cast<DWORD>(value.bytes.size()));
  } else {
    // Here the stored state was "no such value", so deletion is how it is restored, and finding
    // nothing to delete counts as success.
    rc = RegDeleteValueW(key, leaf.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  releaseValueKey(key);
  return rc == ERROR_SUCCESS ? std::string() : regError("write " + name, rc);
}

namespace {

using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);

// wininet.dll comes from the system folder only, never from the search path,
// and is loaded on first use.
SetOption internetSetOption() {
  // The initializer runs once, even with several threads calling. A failure is remembered too: a
  // null result stays null for the life of the process. The library is never unloaded, which keeps
  // the pointer valid.
  static SetOption setOption = [] {
    HMODULE lib = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Through void(*)(), the one function type every other converts from
    // without a warning.
    auto entry =
        lib ? reinterpret_cast<void (*)()>(GetProcAddress(lib, "InternetSetOptionW")) : nullptr;
    return reinterpret_cast<SetOption>(entry);
  }();
  return setOption;
}

// Windows runs the commands under this key at the user's next logon and removes each one, so the
// entry has to be set again to cover a later logon.
const wchar_t* const runOncePath = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const wchar_t* const runOnceName = L"KorvoRestoreProxy";

}  // namespace

// Runs work directly on the calling thread without taking keyMu, so work may call the proxyKey
// functions, which lock it themselves.
void withProxyKey(const std::function<void()>& work) {
  work();
}

// The null handle applies the option to WinINet as a whole, not to one session. The result is
// ignored, and nothing happens when the library or its entry point is unavailable.
void notifyInternetSettings(int option) {
  if (SetOption setOption = internetSetOption())
    setOption(nullptr, static_cast<DWORD>(option), nullptr, 0);
}

// The LAN connection's own settings (no connection name): a proxy, direct
// for the bypass list, and with that no script URL or detection in force.
std::string setConnectionProxy(const std::string& server, const std::string& bypass) {
  SetOption setOption = internetSetOption();
  if (!setOption) return "wininet.dll: InternetSetOptionW is not available";
  // The options below point into these two strings, so both must stay alive and unchanged until
  // the call returns.
  std::wstring wserver = widen(server), wbypass = widen(bypass);
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = PROXY_TYPE_PROXY | PROXY_TYPE_DIRECT;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = wserver.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = wbypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.pszConnection = nullptr;
  list.dwOptionCount = 3;
  list.pOptions = options;
  if (!setOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
    return "set the connection's proxy: " + systemMessage(GetLastError());
  return {};
}

// Turning it on creates the key if needed; turning it off only opens it, and a missing key already
// means there is nothing to remove.
std::string setProxyRestoreAtLogon(bool on) {
  HKEY key = nullptr;
  LSTATUS rc = on ? RegCreateKeyExW(HKEY_CURRENT_USER, runOncePath, 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr)
                  : RegOpenKeyExW(HKEY_CURRENT_USER, runOncePath, 0, KEY_SET_VALUE, &key);
  if (!on && rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return regError("open RunOnce", rc);
  if (on) {
    std::wstring exe = executablePath();
    if (exe.empty()) {
      RegCloseKey(key);
      return "RunOnce: " + systemMessage(GetLastError());
    }
    // The quotes keep a path with spaces, such as one under Program Files, together as the program
    // name, with the argument after it.
    std::wstring command = L"\"" + exe + L"\" " + widen(std::string(restoreProxyArg));
    rc = RegSetValueExW(key, runOnceName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    // An entry that is already gone, for example because it has run, is no error, so switching off
    // can be repeated.
    rc = RegDeleteValueW(key, runOnceName);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string() : regError("write RunOnce", rc);
}

}  // namespace platform
