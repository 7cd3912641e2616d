#include "elevate.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "appdir.h"
#include "core.h"
#include "platform.h"

namespace {

constexpr auto exitDelay = std::chrono::milliseconds(300);

// Leaves time for the reply to reach the page; the window's own shutdown does
// not run, as the connection is already torn down.
void exitSoon() {
  std::thread([] {
    std::this_thread::sleep_for(exitDelay);
    ::_exit(0);
  }).detach();
}

}  // namespace

std::string elevateSelf() {
  return platform::startElevatedCopy(appDir());
}

void handleElevate(const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  if (platform::isElevated()) {
    writeJSON(reply, 200, {{"admin", true}, {"ok", true}});
    return;
  }
  if (std::string err = elevateSelf(); !err.empty()) {
    writeJSON(reply, 500, {{"error", err}});
    return;
  }
  {
    std::lock_guard lifecycle(lifecycleMu);
    disconnect();
    killStrayXray();
  }
  writeJSON(reply, 200, {{"ok", true}, {"restarting", true}});
  exitSoon();
}
