// The system's text for a Windows error code, as UTF-8.
#pragma once

#include <windows.h>

#include <string>

#include "wide_windows.h"

namespace platform {

inline std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // text, hence the cast of &text and the LocalFree below. No arguments are passed, so
  // IGNORE_INSERTS keeps placeholders such as %1 as plain text.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) out = narrow(std::wstring(text, n));
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  // A code the system has no text for still gives a message: 99999 becomes "error 99999".
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace platform
