// The five proxy values of the current user as stored, for the suites that
// switch the real proxy: kept before a test and put back after it, set to a
// prior state, compared; and the log-on restore command under RunOnce.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>

#include "platform.h"
#include "text.h"

namespace proxytest {

inline const std::array<const char*, 5> names = {"ProxyEnable", "ProxyServer", "ProxyOverride",
                                                 "AutoConfigURL",
                                                 "Connections\\DefaultConnectionSettings"};
using Values = std::array<platform::StoredValue, 5>;

inline Values read() {
  Values v;
  if (!platform::proxyKeyOpen().empty()) return v;
  for (size_t i = 0; i < names.size(); ++i) v[i] = platform::proxyKeyReadStored(names[i]);
  platform::proxyKeyClose();
  return v;
}

// "" when every value was written (or deleted).
inline std::string write(const Values& v) {
  if (auto err = platform::proxyKeyOpen(); !err.empty()) return err;
  std::string errors;
  for (size_t i = 0; i < names.size(); ++i) errors += platform::proxyKeyWriteStored(names[i], v[i]);
  platform::proxyKeyClose();
  return errors;
}

inline std::string describe(const platform::StoredValue& v) {
  return v.present ? std::to_string(v.type) + ":" + toHex(v.bytes) : "absent";
}

inline platform::StoredValue text(uint32_t type, const std::wstring& s) {
  return {true, type,
          std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * sizeof(wchar_t))};
}

inline platform::StoredValue dword(uint32_t n) {
  return {true, REG_DWORD, std::string(reinterpret_cast<const char*>(&n), sizeof n)};
}

// The log-on restore command; nullopt when there is none.
inline std::optional<std::wstring> runOnceCommand() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                   L"KorvoRestoreProxy", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

// Keeps the user's values for the length of a test.
struct Keep {
  Values kept = read();
  ~Keep() { write(kept); }
};

}  // namespace proxytest
