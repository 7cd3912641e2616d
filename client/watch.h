// What the connection does when the system changes under it: a new default
// gateway moves the node route and checks the tunnel, a wake checks the
// tunnel, and an imminent shutdown runs the exit clean-up.
#pragma once

#include "engine.h"

// Starts listening to the system's events on behalf of engine; once, before
// anything is served.
void watchSystemEvents(Engine& engine);
