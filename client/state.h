// The connection's state as the page and the user's tools read it.
#pragma once

#include "engine.h"
#include "server.h"

// GET /local/state: {"reason","state","tries"}, and "tun" while a connection is up.
void handleState(const Engine& engine, const Request& req, Reply& reply);
