#include "elevate.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "appdir.h"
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

void handleElevate(Engine& engine, const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  // The prompt may stay open for long: off the I/O thread.
  reply.defer([&engine](Reply& r) {
    if (platform::hasAdmin()) {
      writeJSON(r, 200, {{"admin", true}, {"ok", true}});
      return;
    }
    if (!platform::elevationRestarts) {
      // The window stays; the helper does the administrator's work beside it.
      std::string err = platform::startAdminHelper();
      if (!err.empty()) return writeJSON(r, 500, {{"error", err}});
      return writeJSON(r, 200, {{"admin", true}, {"ok", true}});
    }
    if (std::string err = elevateSelf(); !err.empty()) {
      writeJSON(r, 500, {{"error", err}});
      return;
    }
    engine.restartCleanup();
    writeJSON(r, 200, {{"ok", true}, {"restarting", true}});
    exitSoon();
  });
}
