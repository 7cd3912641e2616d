#include "forced_exit_windows.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../platform.h"

namespace platform {

namespace {

// Never destroyed: a clean-up thread may still use it while the process ends.
struct ForcedExit {
  std::mutex mu;
  std::condition_variable changed;
  std::function<void()> cleanup;
  bool running = false;
};

ForcedExit& forcedExit() {
  static auto* state = new ForcedExit;
  return *state;
}

std::function<void()> registeredCleanup() {
  ForcedExit& f = forcedExit();
  std::lock_guard lock(f.mu);
  return f.cleanup;
}

}  // namespace

BOOL WINAPI consoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    if (auto cleanup = registeredCleanup()) cleanup();
  }
  return FALSE;
}

void beginSessionEndCleanup() {
  ForcedExit& f = forcedExit();
  std::lock_guard lock(f.mu);
  if (f.running || !f.cleanup) return;
  f.running = true;
  std::thread([&f, cleanup = f.cleanup] {
    cleanup();
    std::lock_guard done(f.mu);
    f.running = false;
    f.changed.notify_all();
  }).detach();
}

bool awaitSessionEndCleanup(DWORD ms) {
  ForcedExit& f = forcedExit();
  std::unique_lock lock(f.mu);
  return f.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !f.running; });
}

// Started from Explorer or a shortcut, the process is alone on a console the
// system made for it: that window goes. A terminal's console is shared with
// the shell and stays, with its Ctrl+C.
void releaseOwnConsole() {
  DWORD ids[2] = {};
  if (GetConsoleProcessList(ids, 2) == 1) FreeConsole();
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

void onForcedExit(std::function<void()> cleanup) {
  ForcedExit& f = forcedExit();
  std::lock_guard lock(f.mu);
  f.cleanup = std::move(cleanup);
}

}  // namespace platform
