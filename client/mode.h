// The route mode: the user's one persisted choice of what goes through the node.
#pragma once

#include <string>

#include "engine.h"
#include "server.h"

// "proxy", "foreign" or "full".
bool isRouteMode(const std::string& m);
// The mode as the status endpoints answer it: "proxy" for anything else.
const char* shownModeName(const std::string& m);
void handleMode(Engine& engine, const Request& req, Reply& reply);
