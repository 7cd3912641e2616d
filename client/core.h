// The running proxy core and the connection state it belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "http.h"
#include "platform.h"
#include "server.h"

// Guards xrayCmd, pinnedNode and routeMode. Held only for short
// stretches, never across a wait, a child program or a network call.
extern std::mutex mu;
// The started core; set from its start until the teardown that kills it.
// Changed only through recordCore.
extern std::optional<platform::Process> xrayCmd;
extern std::string pinnedNode;

// Sets xrayCmd. Callers hold mu.
void recordCore(std::optional<platform::Process> core);
// Kills the recorded core and forgets it. Callers hold mu.
void dropCore();
// Whether a connection is up (connected or reconnecting), as the status
// endpoints answer it: read without mu, so that they never wait behind a
// core start.
bool shownConnected();

// One number for every cancellation. A disconnect, the exit clean-up and an
// elevation restart bump it; a connect notes it on arrival and stops at its
// next step once it has moved, its transfers at once.
uint64_t cancelNumber();
void cancelConnects();

struct CancelMark {
  uint64_t seen = cancelNumber();
  bool cancelled() const { return cancelNumber() != seen; }
  CancelCheck check() const {
    return [seen = seen] { return cancelNumber() != seen; };
  }
};

// Keeps connects and disconnects apart as whole operations: one connection
// is built or torn down at a time. Separate from mu, so the status endpoints
// and the mode answer while a connect runs. Taken before mu, never inside it.
extern std::timed_mutex lifecycleMu;

// True while a connection is up and its core still runs; a core that ended
// on its own leaves the connection down. Callers hold mu.
bool coreRunning();

// Starts the core on cfgPath and waits for its SOCKS port; error text or "".
// config is what the client wrote there: an elevated core reads it, and the
// data files, from root's own copies in the administrators' folder instead.
// A cancellation keeps the core from starting, or ends the wait; so does the
// core's own exit. A core that never listens is torn down with the connection.
std::string launchXray(const std::string& dir, const std::string& bin, const std::string& cfgPath,
                       const std::string& config, const CancelCheck& cancelled = {});
// The two halves of launchXray, which leave the connection as it is: the
// start and record of the core (error text or ""), and the wait for its port.
std::string startXray(const std::string& dir, const std::string& bin, const std::string& cfgPath,
                      const std::string& config, const CancelCheck& cancelled);
bool awaitXray(const CancelCheck& cancelled);
bool waitPort(const std::string& addr, std::chrono::milliseconds d,
              const CancelCheck& cancelled = {});
void killStrayXray();
// The one teardown: stops the core, removes the node route, switches the
// proxy off, and leaves the state disconnected (the reason of a lost
// connection kept). Callers hold lifecycleMu.
void disconnect();
// Runs on the I/O thread: cancels at once, and defers the teardown to its
// route's workers.
void handleDisconnect(const Request& req, Reply& reply);
