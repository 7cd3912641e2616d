// The slow steps the engine's loop starts: each runs off the loop, changes
// the system as its action says, and returns its result for the loop to
// post. None of them reads or writes the engine's state.
#pragma once

#include "http.h"
#include "link_rules.h"
#include "proxy.h"

// connect.cpp: asks the service, writes the configuration, fetches the core,
// ends stray cores. A status when the connect cannot go on.
Prepared prepareConnection(const Prepare& p, const CancelCheck& cancelled);
// Pins the node route, starts the core (without TUN when the TUN form does
// not start) and switches the proxy on; reports all it left running.
Started startConnection(const Start& s, ProxySwitch& proxy, const CancelCheck& cancelled);
// The one teardown: the core ended, the node route removed, the proxy put back.
TornDown tearDownConnection(const Teardown& t, ProxySwitch& proxy);
// Ends what a start nobody waits for any more left behind.
void undoStart(const Undo& u);

// heal.cpp: a new start on the kept connection after a death, pinning first.
Retried retryConnection(const Retry& r, const CancelCheck& cancelled);
// Pins the node route again through the current default gateway when that
// is another than the one it was pinned through, or when the route is gone.
Looked lookAtRoute(const Pin& pin);
// A default route with a gateway exists.
bool networkPresent();
