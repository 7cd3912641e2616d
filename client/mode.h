// The route mode: the user's one persisted choice of what goes through the node.
#pragma once

#include <string>

#include "server.h"

// "proxy", "foreign" or "full"; guarded by mu, changed only through
// setRouteMode.
extern std::string routeMode;

bool isRouteMode(const std::string& m);
// Sets routeMode (a route mode) and what the status endpoints see of it;
// the caller holds mu, or nothing is served yet.
void setRouteMode(const std::string& m);
// The route mode as the status endpoints answer it, read without mu.
std::string shownMode();
// Reads route.txt once at start-up, before anything is served.
void loadMode();
// Sets routeMode and writes route.txt; the caller holds mu.
void saveMode(const std::string& m);
void handleMode(const Request& req, Reply& reply);
