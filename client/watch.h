// The system's events the connection listens to, posted to the engine: a
// change of the routes or links, a wake, an imminent shutdown.
#pragma once

#include "engine.h"

// Starts listening to the system's events on behalf of engine; once.
void watchSystemEvents(Engine& engine);
