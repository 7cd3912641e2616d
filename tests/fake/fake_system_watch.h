// The fake system events: the watch the client installed, for tests to call
// its functions as the system would, and whether a shutdown is held.
#pragma once

#include "platform.h"

namespace fake {

platform::SystemWatch systemWatch();
bool shutdownHeld();

}  // namespace fake
