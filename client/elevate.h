// Getting administrator rights: on Windows a restart of the client elevated,
// on Linux the root helper started beside it.
#pragma once

#include <string>

#include "engine.h"
#include "server.h"

// Starts an elevated copy of this executable; error text, "" when it was started.
std::string elevateSelf();
// POST /local/elevate, run on the I/O thread. Where elevation restarts, on
// success it cancels every connect, tears the connection down (waiting at
// most Engine::closeWait for a running connect to stop), answers, and ends
// the process with status 0 shortly after the reply. Elsewhere it answers
// {"admin":true} once the helper runs, and nothing else changes.
void handleElevate(Engine& engine, const Request& req, Reply& reply);
