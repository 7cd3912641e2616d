// The route mode: the user's one persisted choice of what goes through the node.
#pragma once

#include <string>

#include "server.h"

// "proxy", "foreign" or "full"; guarded by mu.
extern std::string routeMode;

bool isRouteMode(const std::string& m);
// Reads route.txt once at start-up, before anything is served.
void loadMode();
// Sets routeMode and writes route.txt; the caller holds mu.
void saveMode(const std::string& m);
void handleMode(const Request& req, Reply& reply);
