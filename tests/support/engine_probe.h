// The tests' view of the engine's insides: a state set directly, a core
// recorded as if started, the mode set without a file, the engine held busy
// as by a start that does not listen to its cancellation.
#pragma once

#include <optional>
#include <string>

#include "engine.h"

struct EngineProbe {
  // Changes the model on the engine's loop and waits until it is published.
  static void poke(Engine& e, Engine::Poke change) {
    e.ask([](uint64_t id) { return Nudge{id}; }, std::move(change)).wait();
  }
  static LinkModel model(Engine& e) {
    LinkModel seen;
    poke(e, [&](LinkModel& m) { seen = m; });
    return seen;
  }
  static void setState(Engine& e, LinkState s) {
    poke(e, [s](LinkModel& m) {
      switch (s) {
        case LinkState::Disconnected:
          m.phase = Phase::Idle;
          break;
        case LinkState::Connecting:
          m.phase = Phase::Preparing;
          break;
        case LinkState::Connected:
          m.phase = Phase::Up;
          break;
        case LinkState::Reconnecting:
          m.phase = Phase::BackingOff;
          break;
        case LinkState::Disconnecting:
          m.phase = Phase::TearingDown;
          break;
        case LinkState::Blocked:
          m.phase = Phase::Blocked;
          break;
      }
    });
  }
  static void setReconnecting(Engine& e, const std::string& reason, int tries) {
    poke(e, [&](LinkModel& m) {
      m.phase = Phase::BackingOff;
      m.reason = reason;
      m.tries = tries;
    });
  }
  static void recordCore(Engine& e, std::optional<platform::Process> core) {
    poke(e, [&](LinkModel& m) { m.core = core; });
  }
  static long long coreId(Engine& e) {
    auto m = model(e);
    return m.core ? m.core->id : 0;
  }
  static std::string pinnedNode(Engine& e) { return model(e).pin.node; }
  static void setMode(Engine& e, const std::string& mode) {
    poke(e, [&](LinkModel& m) { m.mode = mode; });
  }
  // Held busy until the guard goes.
  struct Busy {
    Engine& e;
    explicit Busy(Engine& engine) : e(engine) { e.post({Hold{}, {}}); }
    ~Busy() { e.post({Held{}, {}}); }
  };
};
