// After the core's own exit: a new start on the configuration last written,
// the node route pinned again first when its link took it along.
#include "core.h"
#include "link_steps.h"
#include "route.h"
#include "tunnel.h"

Retried retryConnection(const Retry& r, const CancelCheck& cancelled) {
  Retried result;
  result.gen = r.gen;
  // The route may have gone with the link that dropped the core.
  result.pin = lookAtRoute(r.pin).pin;
  std::string err;
  auto core = launchCore(r.conn, r.conn.source, cancelled, err);
  // The guard stays up between the tries.
  if (err.empty() && r.conn.source.tun) err = openTunPath(r.conn, cancelled);
  if (err.empty()) err = verifyTunnel(r.conn.beforeIP, cancelled);
  if (err.empty() || (core && cancelled())) {
    result.core = core;
  } else if (core) {
    platform::killProcess(*core);
  }
  result.err = err;
  return result;
}

Looked lookAtRoute(const Pin& pin) {
  if (pin.node.empty()) return {pin, Repin::NothingPinned};
  RouteProbe probe = physicalRoute();
  // Pinned again when the gateway moved, and when the kernel dropped the
  // route with its link (a reconnect to the same network, a wake).
  if (!probe.error.empty() || probe.gateway.empty() ||
      (probe.gateway == pin.gateway && platform::hostRoutePresent(pin.node, pin.gateway)))
    return {pin, Repin::Unchanged};
  pinNodeRoute(pin.node, probe.gateway);
  return {{pin.node, probe.gateway}, Repin::Moved};
}

bool networkPresent() {
  RouteProbe probe = physicalRoute();
  return probe.error.empty() && !probe.gateway.empty();
}
