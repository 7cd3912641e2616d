// A start that cannot go on tells the user in a message box; the elevated
// copy's data-folder checks of Windows belong with its elevation.
#include <windows.h>

#include "../platform.h"
#include "wide_windows.h"

namespace platform {

void showStartError(const std::string& text) {
  std::wstring wide = widen(text);
  MessageBoxW(nullptr, wide.c_str(), wide.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::string prepareElevatedStart(const std::string&) {
  return "";
}

}  // namespace platform
