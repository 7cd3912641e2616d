// The running proxy core and the connection state it belongs to.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform.h"
#include "server.h"

// Guards xrayCmd, pinnedNode and routeMode. Held only for short
// stretches, never across a wait, a child program or a network call.
extern std::mutex mu;
// The started core; set from its start until the teardown that kills it.
extern std::optional<platform::Process> xrayCmd;
extern std::string pinnedNode;

// Keeps connects and disconnects apart as whole operations: one connection
// is built or torn down at a time. Separate from mu, so the status endpoints
// and the mode answer while a connect runs. Taken before mu, never inside it.
extern std::timed_mutex lifecycleMu;

// True while a connection is up and its core still runs; a core that ended
// on its own leaves the connection down. Callers hold mu.
bool coreRunning();

// Starts the core on cfgPath and waits for its SOCKS port; error text or "".
std::string launchXray(const std::string& dir, const std::string& bin, const std::string& cfgPath);
bool waitPort(const std::string& addr, std::chrono::milliseconds d);
void killStrayXray();
// The one teardown: stops the core, removes the node route, switches the
// proxy off. Callers hold lifecycleMu.
void disconnect();
void handleDisconnect(const Request& req, Reply& reply);
