#include "mode.h"

#include <atomic>
#include <mutex>

#include "api.h"
#include "appdir.h"
#include "core.h"
#include "filewrite.h"
#include "platform.h"
#include "text.h"

std::string routeMode = "proxy";

namespace {

const char* const badMode = "режим: proxy, foreign или full";
const char* const modes[] = {"proxy", "foreign", "full"};
std::atomic<const char*> shown{modes[0]};

std::string routeFile() {
  return joinPath(appDir(), "route.txt");
}

void writeModeReply(Reply& reply, const std::string& mode) {
  writeJSON(reply, 200, {{"admin", platform::isElevated()}, {"mode", mode}});
}

}  // namespace

bool isRouteMode(const std::string& m) {
  return m == "proxy" || m == "foreign" || m == "full";
}

void setRouteMode(const std::string& m) {
  for (const char* name : modes) {
    if (m == name) shown = name;
  }
  routeMode = m;
}

std::string shownMode() {
  return shown.load();
}

void loadMode() {
  std::string content;
  if (!readStateFile(routeFile(), content)) return;
  std::string m(trimSpace(content));
  if (isRouteMode(m)) setRouteMode(m);
}

void saveMode(const std::string& m) {
  setRouteMode(m);
  // A failed write leaves the mode in force until exit.
  writeFile(routeFile(), m, 0600);
}

void handleMode(const Request& req, Reply& reply) {
  if (req.method == "GET") {
    std::string mode;
    {
      std::lock_guard lock(mu);
      mode = routeMode;
    }
    writeModeReply(reply, mode);
    return;
  }
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  std::string mode;
  readStringFields(req.body, {{"mode", &mode}});
  if (!isRouteMode(mode)) {
    writeJSON(reply, 400, {{"error", badMode}});
    return;
  }
  {
    std::lock_guard lock(mu);
    if (coreRunning() || shownConnected()) {
      writeJSON(reply, 409, {{"error", "сначала отключись"}});
      return;
    }
    saveMode(mode);
  }
  writeModeReply(reply, mode);
}
