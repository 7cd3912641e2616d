// What the connection does when the system changes under it: a new default
// gateway, or a node route gone with its link, pins the node route again and
// checks the tunnel; a wake checks the tunnel once a default route is back;
// a check that finds the connection busy waits for it; an imminent shutdown
// runs the exit clean-up.
#pragma once

#include "engine.h"

// Starts listening to the system's events on behalf of engine; once, before
// anything is served.
void watchSystemEvents(Engine& engine);
