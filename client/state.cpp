#include "state.h"

#include <mutex>

#include "api.h"
#include "ready_text.h"

namespace {

// Held only to copy or change the view, so the I/O thread never waits on it.
std::mutex viewMu;
LinkView view;

}  // namespace

void setLinkState(LinkState s) {
  std::lock_guard lock(viewMu);
  view.state = s;
  if (s != LinkState::Reconnecting) view.tries = 0;
}

void setConnecting() {
  std::lock_guard lock(viewMu);
  view = {LinkState::Connecting, "", 0};
}

void setReconnecting(const std::string& reason) {
  std::lock_guard lock(viewMu);
  view = {LinkState::Reconnecting, reason, 0};
}

void setTries(int tries) {
  std::lock_guard lock(viewMu);
  view.tries = tries;
}

LinkView linkView() {
  std::lock_guard lock(viewMu);
  return view;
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

bool linkUp() {
  LinkState s = linkView().state;
  return s == LinkState::Connected || s == LinkState::Reconnecting;
}

void handleState(const Request& req, Reply& reply) {
  if (req.method != "GET") return refuseMethod(reply);
  LinkView v = linkView();
  thread_local ReadyText<std::tuple<std::string, LinkState, int>> ready;
  writeJSONText(reply, 200, ready.get({v.reason, v.state, v.tries}, [&] {
    return encodeCompact(
        {{"reason", v.reason}, {"state", linkStateName(v.state)}, {"tries", v.tries}});
  }));
}
