// The connection's state as the page and the user's tools read it.
#pragma once

#include <string>

#include "server.h"

enum class LinkState { Disconnected, Connecting, Connected, Reconnecting, Disconnecting };

struct LinkView {
  LinkState state = LinkState::Disconnected;
  std::string reason;  // why the last connection was lost; "" when none
  int tries = 0;       // starts since the core's last unasked-for exit
};

// Each change is whole: readers see the view before it or after it.
void setLinkState(LinkState s);
// A new connect: the last connection's reason goes.
void setConnecting();
void setReconnecting(const std::string& reason);
void setTries(int tries);
LinkView linkView();
const char* linkStateName(LinkState s);

// True while connected or reconnecting: what "connected" means to the page.
bool linkUp();

// GET /local/state: {"reason","state","tries"}.
void handleState(const Request& req, Reply& reply);
