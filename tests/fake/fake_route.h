// The fake default-route probe: a scripted answer; host-route changes are
// recorded as "route del NODE" and "route add NODE GW".
#pragma once

#include "platform.h"

namespace fake {

void setRouteProbe(const platform::RunResult& result);

}  // namespace fake
