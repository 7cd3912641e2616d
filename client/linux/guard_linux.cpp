// The leak guard on Linux: a client running as root holds the guard's table
// itself; otherwise its root helper holds it, and it goes with the helper.
#include <mutex>
#include <utility>

#include "../platform.h"
#include "helper_client_linux.h"
#include "nft_guard_linux.h"

namespace platform {

namespace {

std::mutex& byHelperMu = *new std::mutex;
bool byHelper = false;  // the last raise went to the helper

}  // namespace

std::string raiseGuard(const GuardSetup& setup) {
  std::lock_guard lock(byHelperMu);
  if (isElevated()) return holdGuard(setup);
  if (!isPlainInterfaceName(setup.device))
    return "guard: not a plain interface name: " + setup.device;
  std::string err = helperGuard(setup.device);
  if (err.empty()) byHelper = true;
  return err;
}

void lowerGuard() {
  std::lock_guard lock(byHelperMu);
  releaseGuard();
  if (std::exchange(byHelper, false)) helperUnguard();
}

}  // namespace platform
