#include "mode.h"

#include "api.h"
#include "appdir.h"
#include "filewrite.h"
#include "platform.h"
#include "text.h"

namespace {

const char* const badMode = "режим: proxy, foreign или full";
const char* const modes[] = {"proxy", "foreign", "full"};

std::string routeFile() {
  return joinPath(appDir(), "route.txt");
}

void writeModeReply(Reply& reply, const std::string& mode) {
  writeJSON(reply, 200, {{"admin", platform::hasAdmin()}, {"mode", mode}});
}

}  // namespace

bool isRouteMode(const std::string& m) {
  return m == "proxy" || m == "foreign" || m == "full";
}

void Engine::setRouteMode(const std::string& m) {
  for (const char* name : modes) {
    if (m == name) shownMode_ = name;
  }
  routeMode = m;
}

std::string Engine::shownMode() const {
  return shownMode_.load();
}

void Engine::loadMode() {
  std::string content;
  if (!readStateFile(routeFile(), content)) return;
  std::string m(trimSpace(content));
  std::lock_guard lock(mu);
  if (isRouteMode(m)) setRouteMode(m);
}

bool Engine::changeMode(const std::string& m) {
  std::lock_guard lock(mu);
  if ((xrayCmd && platform::processRunning(*xrayCmd)) || view().state != LinkState::Disconnected)
    return false;
  setRouteMode(m);
  // A failed write leaves the mode in force until exit.
  writeFile(routeFile(), m, 0600);
  return true;
}

void handleMode(Engine& engine, const Request& req, Reply& reply) {
  if (req.method == "GET") return writeModeReply(reply, engine.mode());
  if (req.method != "POST") return refuseMethod(reply);
  std::string mode;
  readStringFields(req.body, {{"mode", &mode}});
  if (!isRouteMode(mode)) return writeJSON(reply, 400, {{"error", badMode}});
  if (!engine.changeMode(mode)) return writeJSON(reply, 409, {{"error", "сначала отключись"}});
  writeModeReply(reply, mode);
}
