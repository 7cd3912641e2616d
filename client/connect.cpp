#include "connect.h"

#include <mutex>

#include "api.h"
#include "appdir.h"
#include "core.h"
#include "filewrite.h"
#include "harden.h"
#include "http.h"
#include "jsonscan.h"
#include "mode.h"
#include "platform.h"
#include "provision.h"
#include "proxy.h"
#include "route.h"
#include "settings.h"
#include "text.h"
#include "tunnel.h"

namespace {

// The exact bytes of the reply's "xray" member (names matched without regard
// to case, the last one in the document winning); false when the body is not
// one JSON value or is neither an object nor null.
bool readXrayMember(const std::string& body, std::string& xray) {
  JsonTop top = findRawMember(body, "xray", xray);
  return top == JsonTop::Object || top == JsonTop::Null;
}

void answerError(Reply& reply, int status, const std::string& message) {
  writeJSON(reply, status, {{"error", message}});
}

void answerNeedAdmin(Reply& reply, const std::string& message) {
  writeJSON(reply, 403, {{"error", message}, {"needAdmin", true}});
}

// Starts the core, and once more without TUN when the TUN form
// would not start. Returns false when no core runs.
bool startCore(const std::string& xray, const std::string& mode, bool& useTUN,
               const std::string& dir, const std::string& bin, const std::string& cfgPath) {
  if (launchXray(dir, bin, cfgPath).empty()) return true;
  if (!useTUN) return false;
  std::string err;
  std::string plain = hardenXray(xray, mode, false, err);
  if (err.empty()) writeFile(cfgPath, plain, 0600);
  killStrayXray();
  if (!launchXray(dir, bin, cfgPath).empty()) return false;
  useTUN = false;
  return true;
}

}  // namespace

void handleConnect(const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }

  HttpResponse res;
  std::string err = httpGet(settings().serviceBaseURL + "/api/config",
                            {{"Authorization", req.header("Authorization")}}, res);
  if (!err.empty()) return answerError(reply, 502, "api: " + err);
  if (res.status != 200) {
    reply.status = res.status;
    reply.body = res.body;
    return;
  }
  std::string xray;
  if (!readXrayMember(res.body, xray) || xray.empty()) {
    return answerError(reply, 500, "плохой config");
  }

  // From here to the answer this connect is the only one building or tearing
  // down; the service call above may take long and holds nobody up.
  std::lock_guard lifecycle(lifecycleMu);
  std::string mode;
  {
    std::lock_guard lock(mu);
    mode = routeMode;
  }
  if (mode != "proxy" && !platform::isElevated()) {
    return answerNeedAdmin(reply, "Для этого режима нужны права администратора");
  }
  RouteProbe probe = physicalRoute();
  if (probe.otherVPN && !platform::isElevated()) {
    return answerNeedAdmin(reply,
                           "Чтобы ходить в Хельсинки мимо другого VPN, нужны права администратора");
  }
  bool useTUN = mode != "proxy" && platform::isElevated() && !probe.otherVPN;

  std::string config = hardenXray(xray, mode, useTUN, err);
  if (!err.empty()) return answerError(reply, 500, err);
  std::string beforeIP = fetchIP("", err);

  std::string dir = appDir();
  std::string cfgPath = joinPath(dir, "config.json");
  err = writeFile(cfgPath, config, 0600);
  if (!err.empty()) return answerError(reply, 500, err);
  std::string bin = ensureXray(dir, err);
  if (!err.empty()) return answerError(reply, 500, "xray: " + err);
  if (useTUN) {
    err = ensureWintun(dir);
    if (!err.empty()) return answerError(reply, 500, "wintun: " + err);
  }

  disconnect();
  killStrayXray();
  if (!probe.gateway.empty()) {
    std::string node = settings().nodeAddress;
    {
      std::lock_guard lock(mu);
      pinnedNode = node;
    }
    pinNodeRoute(node, probe.gateway);
  }
  if (!startCore(xray, mode, useTUN, dir, bin, cfgPath)) {
    return answerError(reply, 500, "ядро не стартовало");
  }

  if (!useTUN) {
    err = setProxy(true);
    if (!err.empty()) {
      disconnect();
      return answerError(reply, 500, "прокси: " + err);
    }
  }
  err = verifyTunnel(beforeIP);
  if (!err.empty()) {
    disconnect();
    return answerError(reply, 502, err);
  }
  writeJSON(reply, 200, {{"connected", true}, {"mode", mode}, {"ok", true}});
}
