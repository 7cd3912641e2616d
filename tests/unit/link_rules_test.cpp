// The connection's rules as a table: from a state, a run of events, each with
// the actions it must ask for, and the state it ends in. No threads, no clock.
#include "link_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* timerName(Timer t) {
  switch (t) {
    case Timer::Backoff:
      return "backoff";
    case Timer::Look:
      return "look";
    case Timer::Network:
      return "network";
    case Timer::Restore:
      return "restore";
    case Timer::ForceClose:
      return "close";
  }
  return "?";
}

// One word per action, with what matters of it.
std::string describe(const Action& action) {
  struct Namer {
    std::string operator()(const Prepare& a) { return "prepare " + a.mode; }
    std::string operator()(const Start&) { return "start"; }
    std::string operator()(const Verify&) { return "verify"; }
    std::string operator()(const Retry& a) { return "retry via " + a.pin.gateway; }
    std::string operator()(const Check& a) { return "check " + std::to_string(a.core); }
    std::string operator()(const LookAtRoute&) { return "look"; }
    std::string operator()(const LookForNetwork&) { return "network?"; }
    std::string operator()(const Teardown& a) {
      return "teardown" + (a.core ? " core " + std::to_string(a.core->id) : "") +
             (a.pin.node.empty() ? "" : " pin") + (a.keepGuard ? " keep guard" : "");
    }
    std::string operator()(const Undo& a) {
      return "undo" + (a.core ? " core " + std::to_string(a.core->id) : "") +
             (a.pin.node.empty() ? "" : " pin") + (a.guard ? " guard" : "");
    }
    std::string operator()(const Answer& a) {
      return "answer " + std::to_string(a.id) + " " + std::to_string(a.status);
    }
    std::string operator()(const SaveMode& a) { return "save " + a.mode; }
    std::string operator()(const HoldShutdown& a) {
      return a.on ? "hold shutdown" : "let shutdown";
    }
    std::string operator()(const Arm& a) {
      return std::string("arm ") + timerName(a.kind) + " " + std::to_string(a.after.count());
    }
  };
  return std::visit(Namer{}, action);
}

const Clock::time_point t0 = Clock::time_point{} + 1000h;
const Pin pin{"203.0.113.7", "192.168.7.1"};
const platform::Process core7{7, false};
const platform::Process core8{8, false};

struct Row {
  std::function<Event(const LinkModel&)> event;  // built from the state before it
  std::vector<std::string> actions;
  Clock::duration at = 0s;  // after t0
};

struct Scenario {
  std::string name;
  std::function<void(LinkModel&)> from;
  std::vector<Row> rows;
  Phase ends;
  std::function<void(const LinkModel&)> also = [](const LinkModel&) {};
};

template <class E>
std::function<Event(const LinkModel&)> ev(E e) {
  return [e](const LinkModel&) { return Event{e}; };
}

// The results of the slow actions, tagged with the generation in force.
auto prepared(int status = 0) {
  return [status](const LinkModel& m) {
    Prepared p;
    p.gen = m.gen;
    p.status = status;
    p.conn.source = {"{}", m.mode, m.mode != "proxy"};
    p.conn.beforeIP = "198.51.100.1";
    p.gateway = pin.gateway;
    return Event{p};
  };
}
auto started(std::optional<platform::Process> core = core7, bool tun = false, int status = 0,
             int genBack = 0) {
  return [=](const LinkModel& m) {
    Started s;
    s.gen = m.gen - genBack;
    s.core = core;
    s.pin = pin;
    s.tun = tun;
    s.status = status;
    return Event{s};
  };
}
auto verified(std::string err = "") {
  return [err](const LinkModel& m) { return Event{Verified{m.gen, err}}; };
}
auto retried(std::string err, std::optional<platform::Process> core = std::nullopt) {
  return [=](const LinkModel& m) {
    Retried r;
    r.gen = m.gen;
    r.core = err.empty() ? core : std::nullopt;
    r.pin = pin;
    r.err = err;
    return Event{r};
  };
}
auto timer(Timer kind) {
  return [kind](const LinkModel& m) { return Event{TimerFired{m.gen, kind}}; };
}
auto checked(std::string err) {
  return [err](const LinkModel& m) {
    return Event{Checked{m.gen, m.core ? m.core->id : 0, "после сна", err}};
  };
}

void up(LinkModel& m) {
  m.phase = Phase::Up;
  m.gen = 5;
  m.core = core7;
  m.pin = pin;
  m.kept.source = {"{}", "proxy", false};
  m.kept.beforeIP = "198.51.100.1";
}

void idle(LinkModel&) {}

// Up in "full" on the TUN form, its leak guard raised.
void upTun(LinkModel& m) {
  up(m);
  m.mode = "full";
  m.kept.source = {"{}", "full", true};
  m.tun = true;
}

// Three deaths in the last minute: the next one gives up.
void upTunDying(LinkModel& m) {
  upTun(m);
  m.deaths = {t0 - 50s, t0 - 30s, t0 - 10s};
}

const std::vector<std::string> upAnswer = {"answer 1 200", "hold shutdown"};

std::vector<Scenario> scenarios() {
  return {
      {"a connect from idle goes through every step to up",
       idle,
       {{ev(ConnectCmd{1, "Bearer t"}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {started(), {"verify"}},
        {verified(), upAnswer}},
       Phase::Up,
       [](const LinkModel& m) {
         EXPECT_EQ(m.core->id, 7);
         EXPECT_EQ(m.pin, pin);
         EXPECT_EQ(viewOf(m).state, LinkState::Connected);
       }},
      {"a connect is connecting from the moment it arrives, also behind a teardown",
       [](LinkModel& m) {
         up(m);
         m.phase = Phase::TearingDown;
         m.outstanding = 1;
       },
       {{ev(ConnectCmd{2, ""}), {}}},
       Phase::TearingDown,
       [](const LinkModel& m) { EXPECT_EQ(m.queued.size(), 1u); }},
      {"the service's refusal is answered and nothing was changed",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}}, {prepared(401), {"answer 1 401"}}},
       Phase::Idle},
      {"a core that does not start is answered at once, its node route left pinned",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {started(std::nullopt, false, 500), {"answer 1 500"}},
        {ev(DisconnectCmd{2}), {"teardown pin"}}},
       Phase::TearingDown},
      {"a proxy that cannot be switched on is torn down before the answer",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {started(core7, false, 500), {"teardown core 7 pin"}},
        {ev(TornDown{}), {"let shutdown", "answer 1 500"}}},
       Phase::Idle},
      {"a failed tunnel check is torn down and answered 502",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {started(), {"verify"}},
        {verified("выход тот же"), {"teardown core 7 pin"}},
        {ev(TornDown{}), {"let shutdown", "answer 1 502"}}},
       Phase::Idle},
      {"a TUN fallback keeps the route and tells that TUN does not run",
       [](LinkModel& m) { m.mode = "full"; },
       {{ev(ConnectCmd{1, ""}), {"prepare full"}},
        {prepared(), {"start"}},
        {started(core7, false), {"verify"}},
        {verified(), upAnswer}},
       Phase::Up,
       [](const LinkModel& m) {
         EXPECT_FALSE(viewOf(m).tun);
         EXPECT_FALSE(m.kept.source.tun);
         EXPECT_EQ(m.pin, pin);
       }},
      {"a disconnect then a connect at once end connected",
       up,
       {{ev(DisconnectCmd{1}), {"teardown core 7 pin"}},
        {ev(ConnectCmd{2, ""}), {}},
        {ev(TornDown{}), {"let shutdown", "answer 1 200", "prepare proxy"}}},
       Phase::Preparing},
      {"a connect then a disconnect at once end disconnected, the connect cancelled",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {ev(DisconnectCmd{2}), {}},
        {[](const LinkModel& m) {
           Prepared p;
           p.gen = m.gen - 1;
           return Event{p};
         },
         {"teardown"}},
        {ev(TornDown{}), {"let shutdown", "answer 1 409", "answer 2 200"}}},
       Phase::Idle},
      {"a start that comes back after a disconnect is torn down with the rest",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {ev(DisconnectCmd{2}), {}},
        {started(core7, false, 0, 1), {"teardown core 7 pin"}}},
       Phase::TearingDown},
      {"a connect while up in its mode is answered at once and keeps the core",
       up,
       {{ev(ConnectCmd{2, ""}), {"answer 2 200"}}},
       Phase::Up,
       [](const LinkModel& m) { EXPECT_EQ(m.core->id, 7); }},
      {"a second connect waits for the first and is then answered from up",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {ev(ConnectCmd{2, ""}), {}},
        {prepared(), {"start"}},
        {started(), {"verify"}},
        {verified(), {"answer 1 200", "hold shutdown", "answer 2 200"}}},
       Phase::Up},
      {"the mode changes only while idle",
       idle,
       {{ev(ModeCmd{1, "full"}), {"save full", "answer 1 200"}},
        {ev(ConnectCmd{2, ""}), {"prepare full"}},
        {ev(ModeCmd{3, "proxy"}), {"answer 3 409"}}},
       Phase::Preparing,
       [](const LinkModel& m) { EXPECT_EQ(m.mode, "full"); }},
      {"the core's deaths: waits of 1, 3 and 10 s, then the give-up with its reason",
       up,
       {{ev(CoreExited{7, "ядро завершилось: сигнал 9"}), {"undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 1s},
        {retried("ядро не слушает порт"), {"arm backoff 3000"}, 2s},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 5s},
        {retried("ядро не слушает порт"), {"arm backoff 10000"}, 6s},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 16s},
        {retried("ядро не слушает порт"), {"teardown pin"}, 17s},
        {ev(TornDown{}), {"let shutdown"}, 17s}},
       Phase::Idle,
       [](const LinkModel& m) {
         EXPECT_EQ(viewOf(m).reason, "ядро завершилось: сигнал 9");
         EXPECT_EQ(viewOf(m).state, LinkState::Disconnected);
       }},
      {"a try that succeeds is up again on its core",
       up,
       {{ev(CoreExited{7, "x"}), {"undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 1s},
        {retried("", core8), {}, 2s}},
       Phase::Up,
       [](const LinkModel& m) {
         EXPECT_EQ(m.core->id, 8);
         EXPECT_EQ(viewOf(m).tries, 0);
       }},
      {"the fourth death within 60 s gives up at once",
       [](LinkModel& m) {
         up(m);
         m.deaths = {t0 - 50s, t0 - 30s, t0 - 10s};
       },
       {{ev(CoreExited{7, "x"}), {"undo core 7"}}, {ev(Undone{}), {"teardown pin"}}},
       Phase::TearingDown},
      {"deaths older than 60 s do not count",
       [](LinkModel& m) {
         up(m);
         m.deaths = {t0 - 70s, t0 - 65s, t0 - 10s};
       },
       {{ev(CoreExited{7, "x"}), {"undo core 7", "arm backoff 1000"}}, {ev(Undone{}), {}}},
       Phase::BackingOff},
      {"without the administrator's helper the tries give up at once",
       up,
       {{ev(CoreExited{7, "x"}), {"undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 1s},
        {retried(std::string(platform::noAdminPrefix) + "помощник завершился"), {"teardown pin"}}},
       Phase::TearingDown,
       [](const LinkModel& m) { EXPECT_TRUE(m.reason.starts_with(platform::noAdminPrefix)); }},
      {"a timer of an older generation and the end of an old core change nothing",
       up,
       {{ev(TimerFired{1, Timer::Backoff}), {}}, {ev(CoreExited{3, "x"}), {}}},
       Phase::Up},
      {"a disconnect while backing off tears down at once",
       up,
       {{ev(CoreExited{7, "x"}), {"undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}},
        {ev(DisconnectCmd{2}), {"teardown pin"}},
        {timer(Timer::Backoff), {}}},
       Phase::TearingDown},
      {"a failed check while up counts as a death with its reason",
       up,
       {{ev(CheckCmd{1, "после сна"}), {"check 7"}},
        {checked("выход тот же"), {"answer 1 500", "undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}}},
       Phase::BackingOff,
       [](const LinkModel& m) { EXPECT_EQ(m.reason, "после сна: выход тот же"); }},
      {"a check asked for while the connection is built runs once it is up",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {ev(CheckCmd{2, ""}), {}},
        {prepared(), {"start"}},
        {started(), {"verify"}},
        {verified(), {"answer 1 200", "hold shutdown", "check 7"}},
        {checked(""), {"answer 2 200"}}},
       Phase::Up},
      {"route events: one look at once, the next a second after it",
       up,
       {{ev(RouteChanged{}), {"look"}},
        {ev(Looked{pin, Repin::Unchanged}), {}},
        {ev(RouteChanged{}), {"arm look 800"}, 200ms},
        {ev(RouteChanged{}), {}, 300ms},
        {ev(TimerFired{0, Timer::Look}), {"look"}, 1s},
        {ev(Looked{{pin.node, "10.1.1.1"}, Repin::Moved}), {"check 7"}, 1s}},
       Phase::Up,
       [](const LinkModel& m) {
         EXPECT_EQ(m.pin.gateway, "10.1.1.1");
         EXPECT_EQ(m.checkWanted, "");
       }},
      {"after a wake the check waits for a default route",
       up,
       {{ev(Woke{}), {"network?"}},
        {ev(NetworkSeen{false}), {"arm network 250"}},
        {ev(TimerFired{0, Timer::Network}), {"network?"}, 250ms},
        {ev(NetworkSeen{true}), {"look"}, 300ms},
        {ev(Looked{pin, Repin::Unchanged}), {"check 7"}, 300ms}},
       Phase::Up},
      {"after a wake without a network for 30 s the check runs anyway",
       up,
       {{ev(Woke{}), {"network?"}}, {ev(NetworkSeen{false}), {"look"}, 31s}},
       Phase::Up},
      {"a restore that fails is reported and tried again every 5 s",
       up,
       {{ev(DisconnectCmd{1}), {"teardown core 7 pin"}},
        {ev(TornDown{"not writable", {}}), {"let shutdown", "answer 1 200", "arm restore 5000"}},
        {ev(TimerFired{0, Timer::Restore}), {"teardown"}, 5s},
        {ev(TornDown{"not writable", {}}), {"arm restore 5000"}, 5s}},
       Phase::Idle,
       [](const LinkModel& m) {
         EXPECT_EQ(viewOf(m).reason, "прокси не восстановлен: not writable");
         EXPECT_EQ(m.restoresLeft, restoreTries - 2);
       }},
      {"a restore that succeeds clears the reason",
       [](LinkModel& m) {
         m.undone = "прокси не восстановлен: not writable";
         m.restoresLeft = 3;
       },
       {{ev(TimerFired{0, Timer::Restore}), {"teardown"}}, {ev(TornDown{}), {}}},
       Phase::Idle,
       [](const LinkModel& m) { EXPECT_EQ(viewOf(m).reason, ""); }},
      {"a node route the give-up's teardown left is said after why the connection went",
       up,
       {{ev(CoreExited{7, "x"}), {"undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}},
        {timer(Timer::Backoff), {"retry via 192.168.7.1"}, 1s},
        {retried(std::string(platform::noAdminPrefix) + "помощник завершился"), {"teardown pin"}},
        {ev(TornDown{"", pin}), {"let shutdown", "arm restore 5000"}, 1s},
        {ev(TimerFired{0, Timer::Restore}), {"teardown pin"}, 6s},
        {ev(TornDown{"", pin}), {"arm restore 5000"}, 6s}},
       Phase::Idle,
       [](const LinkModel& m) {
         EXPECT_EQ(viewOf(m).reason, std::string(platform::noAdminPrefix) +
                                         "помощник завершился\nмаршрут к узлу не удалён");
         EXPECT_EQ(m.pinLeft, pin);
         EXPECT_EQ(m.restoresLeft, restoreTries - 2);
       }},
      {"a removal that succeeds at last clears what it said and the pin left",
       [](LinkModel& m) {
         m.undone = "маршрут к узлу не удалён";
         m.pinLeft = pin;
         m.restoresLeft = 3;
       },
       {{ev(TimerFired{0, Timer::Restore}), {"teardown pin"}}, {ev(TornDown{}), {}}},
       Phase::Idle,
       [](const LinkModel& m) {
         EXPECT_EQ(viewOf(m).reason, "");
         EXPECT_EQ(m.pinLeft, Pin{});
       }},
      {"a connection torn down before it pinned removes the route an earlier one left",
       [](LinkModel& m) {
         up(m);
         m.pin = {};
         m.pinLeft = pin;
       },
       {{ev(DisconnectCmd{1}), {"teardown core 7 pin"}},
        {ev(TornDown{}), {"let shutdown", "answer 1 200"}}},
       Phase::Idle,
       [](const LinkModel& m) { EXPECT_EQ(m.pinLeft, Pin{}); }},
      {"the restore at start-up",
       idle,
       {{ev(RestoreCmd{7}), {"teardown"}},
        {ev(TornDown{"denied", {}}), {"answer 7 500", "arm restore 5000"}}},
       Phase::Idle},
      {"the exit waits for a start that does not stop at most its limit",
       [](LinkModel& m) {
         up(m);
         m.outstanding = 1;
       },
       {{ev(CloseCmd{1, true}), {"arm close 2000"}},
        {timer(Timer::ForceClose), {"teardown core 7 pin"}, 2s},
        {ev(ConnectCmd{2, ""}), {"answer 2 409"}, 2s},
        {ev(TornDown{}), {"let shutdown", "answer 1 200"}, 2s},
        {started(core8, false, 0, 1), {"undo core 8 pin"}, 3s},
        {ev(Undone{}), {}},
        // A shutdown called off: the client connects again.
        {ev(ConnectCmd{3, ""}), {"prepare proxy"}, 4s}},
       Phase::Preparing},
      {"a TUN connection that gives up keeps its guard and is blocked until the disconnect",
       upTunDying,
       {{ev(CoreExited{7, "x"}), {"undo core 7"}},
        {ev(Undone{}), {"teardown pin keep guard"}},
        {ev(TornDown{}), {"let shutdown"}},
        {ev(Woke{}), {}},
        {ev(CheckCmd{2, ""}), {"answer 2 200"}},
        {ev(ModeCmd{3, "proxy"}), {"answer 3 409"}},
        {ev(DisconnectCmd{4}), {"teardown"}},
        {ev(TornDown{}), {"let shutdown", "answer 4 200"}}},
       Phase::Idle,
       [](const LinkModel& m) { EXPECT_EQ(viewOf(m).state, LinkState::Disconnected); }},
      {"blocked tells why and that TUN no longer runs",
       upTunDying,
       {{ev(CoreExited{7, "ядро завершилось: сигнал 9"}), {"undo core 7"}},
        {ev(Undone{}), {"teardown pin keep guard"}},
        {ev(TornDown{}), {"let shutdown"}}},
       Phase::Blocked,
       [](const LinkModel& m) {
         LinkView v = viewOf(m);
         EXPECT_EQ(v.state, LinkState::Blocked);
         EXPECT_EQ(v.reason, "ядро завершилось: сигнал 9");
         EXPECT_FALSE(v.tun);
         EXPECT_FALSE(m.core);
         EXPECT_EQ(m.pin, Pin{});
       }},
      {"the last failed try of a TUN connection ends blocked too",
       [](LinkModel& m) {
         upTun(m);
         m.phase = Phase::Retrying;
         m.core.reset();
         m.tries = 3;
         m.outstanding = 1;
       },
       {{retried("ядро не слушает порт"), {"teardown pin keep guard"}},
        {ev(TornDown{}), {"let shutdown"}}},
       Phase::Blocked},
      {"the helper's end gives up without blocking: its guard went with it",
       [](LinkModel& m) {
         upTun(m);
         m.phase = Phase::Retrying;
         m.core.reset();
         m.outstanding = 1;
       },
       {{retried(std::string(platform::noAdminPrefix) + "помощник завершился"), {"teardown pin"}},
        {ev(TornDown{}), {"let shutdown"}}},
       Phase::Idle},
      {"a connect while blocked lowers the guard first, then connects",
       [](LinkModel& m) {
         upTun(m);
         m.phase = Phase::Blocked;
         m.core.reset();
         m.pin = {};
         m.tun = false;
       },
       {{ev(ConnectCmd{1, ""}), {"teardown"}}, {ev(TornDown{}), {"let shutdown", "prepare full"}}},
       Phase::Preparing},
      {"the exit while blocked lowers the guard",
       [](LinkModel& m) {
         m.phase = Phase::Blocked;
         m.mode = "full";
       },
       {{ev(CloseCmd{1, false}), {"teardown"}}, {ev(TornDown{}), {"let shutdown", "answer 1 200"}}},
       Phase::Idle},
      {"a restore still owed while blocked keeps the guard",
       [](LinkModel& m) {
         m.phase = Phase::Blocked;
         m.undone = "прокси не восстановлен: not writable";
         m.restoresLeft = 3;
       },
       {{ev(TimerFired{0, Timer::Restore}), {"teardown keep guard"}},
        {ev(TornDown{"not writable", {}}), {"arm restore 5000"}}},
       Phase::Blocked},
      {"a connect failing after a failed restore keeps its report and retries",
       [](LinkModel& m) {
         m.undone = "прокси не восстановлен: not writable";
         m.restoresLeft = 3;
       },
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {ev(TimerFired{0, Timer::Restore}), {}, 5s},
        {prepared(502), {"answer 1 502", "teardown"}, 6s}},
       Phase::Idle,
       [](const LinkModel& m) {
         EXPECT_EQ(viewOf(m).reason, "прокси не восстановлен: not writable");
         EXPECT_EQ(m.outstanding, 1);
       }},
      {"a failed check during the wake's wait is held, not a death",
       [](LinkModel& m) {
         up(m);
         m.outstanding = 1;  // the check already running
       },
       {{ev(CheckCmd{1, ""}), {}},
        {ev(Woke{}), {}},
        {checked("нет ответа"), {"network?"}},
        {ev(NetworkSeen{false}), {"arm network 250"}},
        {ev(TimerFired{0, Timer::Network}), {"network?"}, 250ms},
        {ev(NetworkSeen{true}), {"look"}, 20s},
        {ev(Looked{pin, Repin::Unchanged}), {"check 7"}, 20s},
        {checked(""), {"answer 1 200"}, 21s}},
       Phase::Up,
       [](const LinkModel& m) { EXPECT_TRUE(m.deaths.empty()); }},
      {"a core that ends before its start is told is a death once up",
       idle,
       {{ev(ConnectCmd{1, ""}), {"prepare proxy"}},
        {prepared(), {"start"}},
        {ev(CoreExited{7, "ядро завершилось: код 1"}), {}},
        {started(), {"verify"}},
        {verified(), {"answer 1 200", "hold shutdown", "undo core 7", "arm backoff 1000"}},
        {ev(Undone{}), {}}},
       Phase::BackingOff},
  };
}

TEST(LinkRules, TableOfStatesAndEvents) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    LinkModel m;
    s.from(m);
    for (size_t i = 0; i < s.rows.size(); ++i) {
      const Row& row = s.rows[i];
      SCOPED_TRACE("event " + std::to_string(i + 1));
      LinkStep step = linkStep(m, row.event(m), t0 + row.at);
      std::vector<std::string> got;
      for (const Action& a : step.actions) got.push_back(describe(a));
      EXPECT_EQ(got, row.actions);
      m = std::move(step.model);
    }
    EXPECT_EQ(static_cast<int>(m.phase), static_cast<int>(s.ends));
    s.also(m);
  }
}

}  // namespace
