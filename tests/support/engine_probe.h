// The tests' view of the engine's insides: a state set directly, a core
// recorded as if started, the mode set without a file.
#pragma once

#include <optional>
#include <string>

#include "engine.h"

struct EngineProbe {
  static void setState(Engine& e, LinkState s) { e.setLinkState(s); }
  static void setReconnecting(Engine& e, const std::string& reason, int tries) {
    e.setReconnecting(reason);
    e.setTries(tries);
  }
  static void recordCore(Engine& e, std::optional<platform::Process> core) {
    std::lock_guard lock(e.mu);
    e.recordCore(core);
  }
  static long long coreId(const Engine& e) {
    std::lock_guard lock(e.mu);
    return e.xrayCmd ? e.xrayCmd->id : 0;
  }
  static std::string pinnedNode(const Engine& e) {
    std::lock_guard lock(e.mu);
    return e.pinnedNode;
  }
  static void setMode(Engine& e, const std::string& m) {
    std::lock_guard lock(e.mu);
    e.setRouteMode(m);
  }
};
