/*
 * Answers requests to read or change the engine's mode: GET reports it, POST checks the name
 * before asking the engine to switch, and other methods are refused.
 */
#include "mode.h"

#include "api.h"
#include "appdir.h"
#include "filewrite.h"
#include "platform.h"
#include "text.h"

namespace {

const char* const badMode = "режим: proxy, foreign или full";
// A new mode has to be added to isRouteMode and badMode as well.
const char* const modes[] = {"proxy", "foreign", "full"};

void writeModeReply(Reply& reply, const std::string& mode) {
  writeJSON(reply, 200, {{"admin", platform::hasAdmin()}, {"mode", mode}});
}

}  // namespace

bool isRouteMode(const std::string& m) {
  return m == "proxy" || m == "foreign" || m == "full";
}

// Returns the literal from modes, not a pointer into m, so the result outlives the argument.
const char* shownModeName(const std::string& m) {
  for (const char* name : modes) {
    if (m == name) return name;
  }
  return "proxy";
}

void handleMode(Engine& engine, const Request& req, Reply& reply) {
  if (req.method == "GET") return writeModeReply(reply, engine.mode());
  if (req.method != "POST") return refuseMethod(reply);
  std::string mode;
  readStringFields(req.body, {{"mode", &mode}});
  if (!isRouteMode(mode)) return writeJSON(reply, 400, {{"error", badMode}});
  // The name is valid here but the engine declined the change, hence 409 and not 400.
  if (!engine.changeMode(mode)) return writeJSON(reply, 409, {{"error", "сначала отключись"}});
  writeModeReply(reply, mode);
}
