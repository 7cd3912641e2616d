// After the core's own exit: new starts on the configuration last written,
// then, when they fail or the core keeps dying, the one teardown.
#pragma once

#include <string>

// What a new start of the connection needs, kept by the connect that built it.
struct Connection {
  std::string dir;
  std::string bin;
  std::string cfgPath;
  std::string config;    // what cfgPath holds, as the client wrote it
  std::string beforeIP;  // the address seen before the connect, for the tunnel check
};

// Installs the watcher of the core's exits; once, before anything is served.
void watchCore();

// A connection is up on the recorded core: the state becomes connected, and
// a core that has already ended is handled as one that ends now. Callers
// hold lifecycleMu.
void markConnected(const Connection& c);
