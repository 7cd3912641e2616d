#include "state.h"

#include "api.h"
#include "ready_text.h"

// Each change is whole: readers see the view before it or after it.
void Engine::setLinkState(LinkState s) {
  std::lock_guard lock(viewMu);
  view_.state = s;
  if (s != LinkState::Reconnecting) view_.tries = 0;
}

void Engine::beginConnect() {
  std::lock_guard lock(viewMu);
  view_ = {LinkState::Connecting, "", 0};
}

void Engine::admitConnect() {
  std::lock_guard lock(viewMu);
  if (view_.state == LinkState::Disconnected) view_ = {LinkState::Connecting, "", 0};
}

void Engine::connectFailed() {
  std::lock_guard lock(viewMu);
  if (view_.state == LinkState::Connecting) view_.state = LinkState::Disconnected;
}

void Engine::setReconnecting(const std::string& reason) {
  std::lock_guard lock(viewMu);
  view_.state = LinkState::Reconnecting;
  view_.reason = reason;
  view_.tries = 0;
}

void Engine::setTries(int tries) {
  std::lock_guard lock(viewMu);
  view_.tries = tries;
}

void Engine::setTun(bool tun) {
  std::lock_guard lock(viewMu);
  view_.tun = tun;
}

void Engine::setReason(const std::string& reason) {
  std::lock_guard lock(viewMu);
  view_.reason = reason;
}

LinkView Engine::view() const {
  std::lock_guard lock(viewMu);
  return view_;
}

bool Engine::connected() const {
  LinkState s = view().state;
  return s == LinkState::Connected || s == LinkState::Reconnecting;
}

const char* linkStateName(LinkState s) {
  switch (s) {
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Connected:
      return "connected";
    case LinkState::Reconnecting:
      return "reconnecting";
    case LinkState::Disconnecting:
      return "disconnecting";
    case LinkState::Disconnected:
      break;
  }
  return "disconnected";
}

void handleState(const Engine& engine, const Request& req, Reply& reply) {
  if (req.method != "GET") return refuseMethod(reply);
  LinkView v = engine.view();
  // Whether the TUN form runs is told while a connection is up.
  bool up = v.state == LinkState::Connected || v.state == LinkState::Reconnecting;
  static auto* const ready = new ReadyText<std::tuple<std::string, LinkState, int, bool>>;
  writeJSONText(reply, 200, ready->get({v.reason, v.state, v.tries, v.tun}, [&] {
    Json body = {{"reason", v.reason}, {"state", linkStateName(v.state)}, {"tries", v.tries}};
    if (up) body["tun"] = v.tun;
    return encodeCompact(body);
  }));
}
