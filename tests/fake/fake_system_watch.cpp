/*
 * Stores the installed watch and the shutdown flag, so a test can fetch the one and check the
 * other.
 */
#include "fake_system_watch.h"

#include <mutex>

namespace {

std::mutex watchMu;
platform::SystemWatch installed;
bool held = false;

}  // namespace

namespace fake {

platform::SystemWatch systemWatch() {
  std::lock_guard lock(watchMu);
  // Handed out by value, so its functions run without watchMu held and may call holdShutdown.
  return installed;
}

bool shutdownHeld() {
  std::lock_guard lock(watchMu);
  return held;
}

}  // namespace fake

namespace platform {

void watchSystem(SystemWatch watch) {
  std::lock_guard lock(watchMu);
  installed = std::move(watch);
}

void holdShutdown(bool hold) {
  std::lock_guard lock(watchMu);
  held = hold;
}

}  // namespace platform
