// The per-user system proxy, pointed at the core's HTTP inbound and back.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform.h"

// The values a switch-on changes, directly or through the connection's own
// settings, and a switch-off puts back exactly as they were.
inline constexpr std::array<const char*, 5> proxySnapshotNames = {
    "ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
    "Connections\\DefaultConnectionSettings"};

// The user's own values, taken before the first change. Files written
// before the exact form carry only the three typed values.
struct SavedProxy {
  bool exact = false;
  std::array<platform::StoredValue, proxySnapshotNames.size()> stored;
  uint64_t enable = 0;
  std::string server;
  std::string override;
};

// The switch and the user's values it saved. The values also live in
// proxy-saved.json while the proxy is on, so a client that dies while
// connected does not take them along; the file goes only once every value
// has been written back.
class ProxySwitch {
 public:
  // Switches the proxy on (saving the user's own values once) or off
  // (putting them back). Returns the error text, "" on success.
  std::string set(bool on);
  // The switch-off, with the values an earlier run saved read from the file
  // when this one holds none: at start-up, after a client that ended while
  // the proxy was on, and at each teardown.
  std::string restoreSaved();

 private:
  std::string switchOn();
  std::string switchOff();

  // Every call holds mu, so the key, the saved values and the saved file
  // never see two calls at once.
  std::mutex mu;
  SavedProxy saved;
  bool haveSaved = false;
};

void notifyProxy();
