/*
 * Tracks whether the leak guard is up: a raise is recorded, then needs hasAdmin, then answers the
 * scripted error, and only an empty one sets the flag.
 */
#include "fake_guard.h"

#include <cstdio>
#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex guardMu;
std::string guardError;
bool up = false;

}  // namespace

namespace fake {

void setGuardError(const std::string& err) {
  std::lock_guard lock(guardMu);
  guardError = err;
}

bool guardUp() {
  std::lock_guard lock(guardMu);
  return up;
}

}  // namespace fake

namespace platform {

std::string raiseGuard(const GuardSetup& setup) {
  char mark[16];
  // Eight padded digits keep the recorded text a fixed width: 255 becomes "0x000000ff".
  std::snprintf(mark, sizeof mark, "0x%08x", setup.mark);
  fake::record("guard raise " + setup.device + " " + mark + " " + setup.coreImage);
  if (!hasAdmin()) return std::string(noAdminPrefix) + "помощник не запущен";
  std::lock_guard lock(guardMu);
  // A failed raise leaves an earlier guard up.
  if (guardError.empty()) up = true;
  return guardError;
}

void lowerGuard() {
  fake::record("guard lower");
  std::lock_guard lock(guardMu);
  up = false;
}

}  // namespace platform
