/*
 * Blocks the calling thread on an ownerless error box brought to the foreground.
 */
#include "notice_windows.h"

#include <windows.h>

namespace platform {

void showNotice(const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), L"Korvo", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace platform
