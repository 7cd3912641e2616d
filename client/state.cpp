/*
 * Answers a GET with the engine's connection state as JSON, built from one view so that its fields
 * belong together.
 */
#include "state.h"

#include "api.h"
#include "ready_text.h"

void handleState(const Engine& engine, const Request& req, Reply& reply) {
  if (req.method != "GET") return refuseMethod(reply);
  LinkView v = engine.view();
  // Whether the TUN form runs is told while a connection is up.
  bool up = v.state == LinkState::Connected || v.state == LinkState::Reconnecting;
  static auto* const ready = new ReadyText<std::tuple<std::string, LinkState, int, bool>>;
  // The key must hold every value the body uses; up is left out because it follows from v.state.
  writeJSONText(reply, 200, ready->get({v.reason, v.state, v.tries, v.tun}, [&] {
    Json body = {{"reason", v.reason}, {"state", linkStateName(v.state)}, {"tries", v.tries}};
    if (up) body["tun"] = v.tun;
    return encodeCompact(body);
  }));
}
