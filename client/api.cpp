#include "api.h"

#include "engine.h"
#include "localkey.h"
#include "platform.h"
#include "ready_text.h"

void writeJSONText(Reply& reply, int status, const std::string& json) {
  reply.setHeader("Content-Type", "application/json");
  reply.status = status;
  reply.body = json + "\n";
}

void writeJSON(Reply& reply, int status, const Json& value) {
  writeJSONText(reply, status, encodeCompact(value));
}

void refuseMethod(Reply& reply) {
  reply.status = 405;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.body = "method\n";
}

namespace {

// Reads the engine's snapshots only: these answer on the I/O thread while a
// core start runs.
void writeState(const Engine& engine, Reply& reply, bool withOk) {
  using Key = std::tuple<bool, bool, std::string>;
  static auto* const ready = new ReadyText<Key>[2];  // outlives threads still answering at exit
  Key key{platform::hasAdmin(), engine.connected(), engine.shownMode()};
  reply.setHeader("Content-Type", "application/json");
  reply.body = ready[withOk].get(key, [&] {
    auto& [admin, connected, mode] = key;
    Json body = {{"admin", admin}, {"connected", connected}, {"mode", mode}};
    if (withOk) body["ok"] = true;
    return encodeCompact(body) + "\n";
  });
}

}  // namespace

void handleHealth(const Engine& engine, const Request&, Reply& reply) {
  writeState(engine, reply, true);
}

void handleStatus(const Engine& engine, const Request&, Reply& reply) {
  writeState(engine, reply, false);
}

Handler guardCaller(uint16_t port, Handler next) {
  std::string p = std::to_string(port);
  std::string hostIP = "127.0.0.1:" + p;
  std::string hostName = "localhost:" + p;
  return [=](const Request& req, Reply& reply) {
    if (req.headerCount("Host") > 1 || req.headerCount("Origin") > 1) {
      reply.status = 400;
      reply.setHeader("Content-Type", "text/plain; charset=utf-8");
      reply.body = "400 Bad Request";
      return;
    }
    std::string host = req.header("Host");
    bool hostOK = host == hostIP || host == hostName;
    // The page is served from one of the two names; its origin follows the name.
    bool originOK = !req.hasHeader("Origin") || req.header("Origin") == "http://" + host;
    // A browser says where a request comes from; only the page itself and the
    // user typing an address may reach us.
    std::string site = req.header("Sec-Fetch-Site");
    bool siteOK = !req.hasHeader("Sec-Fetch-Site") || site == "same-origin" || site == "none";
    if (!hostOK || !originOK || !siteOK) {
      writeJSON(reply, 403, {{"error", "forbidden"}});
      return;
    }
    next(req, reply);
  };
}

Handler requireKey(std::string key, Handler next) {
  return [key = std::move(key), next = std::move(next)](const Request& req, Reply& reply) {
    if (req.headerCount(localKeyHeader) != 1 || !sameKey(key, req.header(localKeyHeader))) {
      writeJSON(reply, 403, {{"error", "forbidden"}});
      return;
    }
    next(req, reply);
  };
}
