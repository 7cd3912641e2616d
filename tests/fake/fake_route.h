// The fake default-route probe: a scripted answer; host-route changes are
// recorded as "route del NODE" and "route add NODE GW", and kept as a kernel
// would keep them.
#pragma once

#include "platform.h"

namespace fake {

void setRouteProbe(const platform::RunResult& result);
// The kernel drops every host route, as when a link's address goes.
void loseHostRoutes();
// While on, a removal is recorded but the kernel keeps the route.
void refuseRouteRemoval(bool on);

}  // namespace fake
