// A kernel handle closed when it goes out of scope.
#pragma once

#include <windows.h>

namespace platform {

// Holds nullptr when there is no handle; INVALID_HANDLE_VALUE, which some
// calls return on failure, is taken as none.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  // Gives the handle up to the caller, who closes it.
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
};

}  // namespace platform
