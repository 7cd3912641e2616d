#include <windows.h>

#include "platform.h"
#include "user_sid_windows.h"

namespace platform {

// A named mutex in the session's namespace, one per user: the handle stays
// open for the process's life, and the system lets the mutex go with the
// process, however it ends.
bool claimInstance(const std::string&) {
  std::wstring name = L"Local\\Korvo-" + currentUserSid();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return true;
  DWORD wait = isElevated() ? 5000 : 0;
  DWORD got = WaitForSingleObject(mutex, wait);
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return true;
  CloseHandle(mutex);
  // The running copy is asked to come to the front: this start, which the
  // user just made, lets it.
  AllowSetForegroundWindow(ASFW_ANY);
  return false;
}

}  // namespace platform
