/*
 * Picks one child behaviour from the first argument and turns its outcome into the exit status.
 * Output goes straight to the standard handles, so a parent reads the exact bytes, with no
 * line-ending translation. A mode that lacks its value falls through to status 2, as an unknown
 * one does.
 */
#include "child_windows.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform.h"
#include "wide_windows.h"

namespace {

void writeTo(DWORD stream, const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int runChildMode(int argc, wchar_t** argv) {
  // Needs argc of at least 2, which the caller checks.
  std::wstring mode = argv[1];
  if (mode == L"--echo") {
    for (int i = 2; i < argc; i++) writeTo(STD_OUTPUT_HANDLE, platform::narrow(argv[i]) + "\n");
    writeTo(STD_ERROR_HANDLE, "stderr");
    return 0;
  }
  if (mode == L"--exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"--getenv" && argc > 2) {
    writeTo(STD_OUTPUT_HANDLE, platform::narrow(platform::environmentValue(argv[2])));
    return 0;
  }
  if (mode == L"--sleep") {
    writeTo(STD_OUTPUT_HANDLE, "started\n");
    writeTo(STD_ERROR_HANDLE, "on stderr\n");
    Sleep(60 * 1000);
    return 0;
  }
  if (mode == L"--handle" && argc > 2) {
    // The 64-bit parse keeps a pointer-sized handle value whole.
    auto h = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(_wtoi64(argv[2])));
    return SetEvent(h) ? 0 : 1;
  }
  if (mode == L"--start-sleeper") {
    std::string err;
    auto p = platform::startProcess({selfPath(), "--sleep"}, "", "", err);
    if (!p) return 1;
    writeTo(STD_OUTPUT_HANDLE, std::to_string(p->id));
    return 0;
  }
  return 2;
}

std::string selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // On success n leaves out the terminating zero, so the cut keeps just the path.
  buf.resize(n);
  return platform::narrow(buf);
}
