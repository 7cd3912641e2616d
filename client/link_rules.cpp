#include "link_rules.h"

#include <type_traits>

#include "json.h"

namespace {

const char* const cancelledText = "подключение отменено";
const char* const restoreFailedPrefix = "прокси не восстановлен: ";
const char* const routeLeftText = "маршрут к узлу не удалён";

std::string errorBody(const std::string& message) {
  return encodeCompact({{"error", message}});
}

std::string connectedBody(const std::string& mode) {
  return encodeCompact({{"connected", true}, {"mode", mode}, {"ok", true}});
}

std::string disconnectedBody() {
  return encodeCompact({{"connected", false}, {"ok", true}});
}

// The step under construction: the model, what is to be done, and the time.
struct Rules {
  LinkModel& m;
  std::vector<Action>& out;
  Clock::time_point now;

  void run(Action a) {
    ++m.outstanding;
    out.push_back(std::move(a));
  }

  void answer(uint64_t id, int status, std::string body) {
    if (id != 0) out.push_back(Answer{id, status, std::move(body), false});
  }

  // Every connect waiting or being served is answered "cancelled" once the
  // teardown has run.
  void cancelConnects() {
    if (m.serving != 0)
      m.afterTeardown.push_back({m.serving, 409, errorBody(cancelledText), false});
    m.serving = 0;
    for (const auto& c : m.queued)
      m.afterTeardown.push_back({c.id, 409, errorBody(cancelledText), false});
    m.queued.clear();
  }

  // Gives up what runs: its results and timers are dropped when they come,
  // and the teardown runs as soon as nothing is out.
  void tearDown() {
    ++m.gen;
    m.phase = Phase::TearingDown;
    m.teardownWanted = true;
    m.blocking = false;
    m.retryDue = false;
    m.exitedEarly.clear();
  }

  // The tries are over. A TUN connection keeps its leak guard: the user
  // asked for everything to go through the node, so nothing leaves until
  // they disconnect.
  void giveUp() {
    tearDown();
    m.blocking = m.tun;
  }

  // A connect that failed after the machine was changed: torn down, then answered.
  void fail(int status, std::string body) {
    m.afterTeardown.push_back({m.serving, status, std::move(body), false});
    m.serving = 0;
    tearDown();
  }

  // The core ended or failed its check while connected: tried again after a
  // wait, or given up at once after too many deaths.
  void died(const std::string& reason) {
    if (m.core) run(Undo{m.core, {}, false});
    m.core.reset();
    ++m.gen;
    while (!m.deaths.empty() && now - m.deaths.front() >= deathWindow) m.deaths.pop_front();
    m.deaths.push_back(now);
    m.reason = reason;
    m.tries = 0;
    m.exitedEarly.clear();
    if (m.deaths.size() >= deathsToGiveUp) return giveUp();
    m.phase = Phase::BackingOff;
    out.push_back(Arm{m.gen, Timer::Backoff, tryWaits[0]});
  }

  // A core of a result: dead already when its end was told before it.
  void recordCore(const std::optional<platform::Process>& core) {
    m.core = core;
    if (core && core->id == m.lastExitId) m.exitedEarly = m.lastExitReason;
  }

  void beginConnect(const ConnectCmd& c) {
    ++m.gen;
    m.phase = Phase::Preparing;
    m.serving = c.id;
    m.reason.clear();
    m.tries = 0;
    m.tun = false;
    run(Prepare{m.gen, c.authorization, m.mode});
  }

  void answerChecks(bool passed) {
    for (uint64_t id : m.checkAsks) answer(id, passed ? 200 : 500, "");
    m.checkAsks.clear();
  }

  void answerLooks(Repin what) {
    for (uint64_t id : m.lookAsks) answer(id, static_cast<int>(what), "");
    m.lookAsks.clear();
  }

  bool awaitingNetwork() const { return m.networkUntil != Clock::time_point{}; }

  // Commands in their turn: a connect while up in its mode is answered at
  // once; one while idle starts the connection.
  bool nextCommand() {
    while (!m.queued.empty() && (m.phase == Phase::Idle || m.phase == Phase::Up)) {
      ConnectCmd c = m.queued.front();
      m.queued.pop_front();
      if (m.phase == Phase::Up) {
        answer(c.id, 200, connectedBody(m.kept.source.mode));
        continue;
      }
      beginConnect(c);
      return true;
    }
    return false;
  }

  bool nextLook() {
    if (!m.lookWanted || awaitingNetwork()) return false;
    if (m.pin.node.empty()) {
      m.lookWanted = false;
      answerLooks(Repin::NothingPinned);
      return false;
    }
    // However often the link flaps, one look a second; asked for, at once.
    if (m.lookAsks.empty() && now < m.lastLook + lookGap) {
      if (!m.lookArmed) {
        m.lookArmed = true;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(m.lastLook + lookGap - now);
        out.push_back(Arm{0, Timer::Look, wait});
      }
      return false;
    }
    m.lookWanted = false;
    run(LookAtRoute{m.pin});
    return true;
  }

  bool nextCheck() {
    if (m.checkWanted.empty() && m.checkAsks.empty()) return false;
    switch (m.phase) {
      case Phase::Preparing:
      case Phase::Starting:
      case Phase::Verifying:
        return false;  // checked once the connection is up
      case Phase::Up:
        if (awaitingNetwork() || !m.core) return false;
        run(Check{m.gen, m.core->id, m.kept.beforeIP, m.checkWanted});
        m.checkWanted.clear();
        return true;
      default:
        // Nothing up to check; a try checks its own start.
        m.checkWanted.clear();
        answerChecks(true);
        return false;
    }
  }

  // What runs and the node route, or the one an earlier teardown left.
  Teardown teardownOfAll() const {
    return {m.core, m.pin.node.empty() ? m.pinLeft : m.pin, m.killStrays, m.blocking};
  }

  // Begins the next piece of work asked for, once nothing else is out.
  void settle() {
    if (m.outstanding > 0) return;
    if (m.teardownWanted) {
      m.teardownWanted = false;
      run(teardownOfAll());
      return;
    }
    if (m.phase == Phase::BackingOff && m.retryDue) {
      m.retryDue = false;
      m.phase = Phase::Retrying;
      ++m.tries;
      run(Retry{m.gen, m.kept, m.pin});
      return;
    }
    if (m.closing || nextCommand()) return;
    if (m.restoreWanted && (m.phase == Phase::Idle || m.phase == Phase::Blocked)) {
      m.restoreWanted = false;
      run(Teardown{{}, m.pinLeft, false, m.phase == Phase::Blocked});
      return;
    }
    if (m.networkWanted) {
      m.networkWanted = false;
      run(LookForNetwork{});
      return;
    }
    if (nextLook()) return;
    nextCheck();
  }

  // ---- events ----------------------------------------------------------------
  void on(const ConnectCmd& c) {
    if (m.closing) return answer(c.id, 409, errorBody(cancelledText));
    m.queued.push_back(c);
    // The guard goes first: the connect has to reach the service.
    if (m.phase == Phase::Blocked) tearDown();
  }

  void on(const DisconnectCmd& d) {
    if (m.closing) return answer(d.id, 200, disconnectedBody());
    cancelConnects();
    m.afterTeardown.push_back({d.id, 200, disconnectedBody(), false});
    tearDown();
  }

  void on(const ModeCmd& c) {
    bool idle = m.phase == Phase::Idle && m.queued.empty() && !m.closing;
    if (!idle) return answer(c.id, 409, errorBody("сначала отключись"));
    m.mode = c.mode;
    out.push_back(SaveMode{c.mode});
    answer(c.id, 200, "");
  }

  void on(const CloseCmd& c) {
    m.closing = true;
    m.killStrays = m.killStrays || c.killStrays;
    m.closeAsks.push_back(c.id);
    cancelConnects();
    m.networkUntil = {};
    tearDown();
    // A start deaf to its cancellation is not waited for beyond this.
    if (m.outstanding > 0) out.push_back(Arm{m.gen, Timer::ForceClose, closeWait});
  }

  void on(const CheckCmd& c) {
    if (m.phase != Phase::Up && m.phase != Phase::Preparing && m.phase != Phase::Starting &&
        m.phase != Phase::Verifying)
      return answer(c.id, 200, "");
    m.checkAsks.push_back(c.id);
    if (m.checkWanted.empty()) m.checkWanted = c.why;
  }

  void on(const RepinCmd& c) {
    if (m.closing) return answer(c.id, static_cast<int>(Repin::NothingPinned), "");
    m.lookAsks.push_back(c.id);
    m.lookWanted = true;
  }

  void on(const CoreExited& e) {
    if (!m.core || m.core->id != e.core) {
      // A start under way may bring this very core.
      m.lastExitId = e.core;
      m.lastExitReason = e.reason;
      return;
    }
    if (m.phase == Phase::Up) return died(e.reason);
    if (m.phase == Phase::Verifying) m.exitedEarly = e.reason;
  }

  void on(const RouteChanged&) {
    if (!m.closing) m.lookWanted = true;
  }

  void on(const Woke&) {
    if (m.closing || m.phase == Phase::Idle || m.phase == Phase::Blocked) return;
    // Checked before the network is back, a healthy core would be taken for
    // a dead one.
    m.networkUntil = now + networkWait;
    m.networkWanted = true;
  }

  void on(const RestoreCmd& r) {
    m.restoreWanted = true;
    if (r.id != 0) m.restoreAsks.push_back(r.id);
  }

  void on(const TimerFired& t) {
    switch (t.kind) {
      case Timer::Backoff:
        if (t.gen == m.gen && m.phase == Phase::BackingOff) m.retryDue = true;
        break;
      case Timer::Look:
        m.lookArmed = false;
        break;
      case Timer::Network:
        if (awaitingNetwork()) m.networkWanted = true;
        break;
      case Timer::Restore:
        // Kept while a connection is being built or up: tried once it is over.
        if (m.restoresLeft > 0) m.restoreWanted = true;
        break;
      case Timer::ForceClose:
        if (t.gen == m.gen && m.teardownWanted && m.outstanding > 0) {
          m.teardownWanted = false;
          run(teardownOfAll());
        }
        break;
    }
  }

  // A result nobody waits for: what it brought is taken over by a teardown
  // still to come, or undone.
  void stale(const std::optional<platform::Process>& core, const Pin& pin, bool guard) {
    if (m.phase == Phase::TearingDown && m.teardownWanted) {
      if (core) m.core = core;
      if (!pin.node.empty()) m.pin = pin;
    } else if (core || !pin.node.empty() || guard) {
      run(Undo{core, pin, guard});
    }
  }

  void on(const Prepared& p) {
    --m.outstanding;
    if (p.gen != m.gen || m.phase != Phase::Preparing) return;
    if (p.status != 0) {
      m.phase = Phase::Idle;
      out.push_back(Answer{m.serving, p.status, p.body, p.raw});
      m.serving = 0;
      return;
    }
    m.phase = Phase::Starting;
    m.kept = p.conn;
    run(Start{m.gen, p.conn, p.gateway});
  }

  void on(const Started& s) {
    --m.outstanding;
    if (s.gen != m.gen || m.phase != Phase::Starting) return stale(s.core, s.pin, s.tun);
    recordCore(s.core);
    m.pin = s.pin;
    m.tun = s.tun;
    m.kept.config = s.config;
    m.kept.source.tun = s.tun;
    if (s.status != 0 && !s.core) {
      // No core ever ran: the node route stays pinned until the next
      // teardown, and nothing else was changed.
      m.phase = Phase::Idle;
      answer(m.serving, s.status, s.body);
      m.serving = 0;
      return;
    }
    if (s.status != 0) return fail(s.status, s.body);
    m.phase = Phase::Verifying;
    run(Verify{m.gen, m.kept.beforeIP});
  }

  void on(const Verified& v) {
    --m.outstanding;
    if (v.gen != m.gen || m.phase != Phase::Verifying) return;
    if (!v.err.empty()) return fail(502, errorBody(v.err));
    m.phase = Phase::Up;
    m.deaths.clear();
    answer(m.serving, 200, connectedBody(m.kept.source.mode));
    m.serving = 0;
    out.push_back(HoldShutdown{true});
    if (!m.exitedEarly.empty()) died(m.exitedEarly);
  }

  void on(const Retried& r) {
    --m.outstanding;
    if (r.gen != m.gen || m.phase != Phase::Retrying) return stale(r.core, r.pin, false);
    m.pin = r.pin;
    if (r.err.empty()) {
      recordCore(r.core);
      m.phase = Phase::Up;
      if (!m.exitedEarly.empty()) died(m.exitedEarly);
      return;
    }
    // Without the administrator's helper no try can start the core.
    if (r.err.starts_with(platform::noAdminPrefix)) {
      m.reason = r.err;
      return tearDown();
    }
    if (m.tries >= static_cast<int>(std::size(tryWaits))) return giveUp();
    m.phase = Phase::BackingOff;
    out.push_back(Arm{m.gen, Timer::Backoff, tryWaits[m.tries]});
  }

  void on(const Checked& c) {
    --m.outstanding;
    bool counts =
        !c.err.empty() && c.gen == m.gen && m.phase == Phase::Up && m.core && m.core->id == c.core;
    if (counts && awaitingNetwork()) {
      // Failed while the network was gone: asked again once it is back.
      if (m.checkWanted.empty()) m.checkWanted = c.why;
      return;
    }
    answerChecks(!counts);
    if (counts) died(c.why.empty() ? c.err : c.why + ": " + c.err);
  }

  void on(const Looked& l) {
    --m.outstanding;
    m.lastLook = now;
    if (!m.pin.node.empty() && m.pin.node == l.pin.node) m.pin = l.pin;
    answerLooks(l.what);
    if (l.what == Repin::Moved && m.phase == Phase::Up) m.checkWanted = "сеть сменилась";
  }

  void on(const NetworkSeen& n) {
    --m.outstanding;
    if (!awaitingNetwork()) return;
    if (!n.present && now < m.networkUntil) {
      out.push_back(Arm{0, Timer::Network, networkLook});
      return;
    }
    m.networkUntil = {};
    m.lookWanted = true;
    if (m.phase == Phase::Up && m.checkWanted.empty()) m.checkWanted = "после сна";
  }

  void on(const Undone&) { --m.outstanding; }

  void on(const TornDown& t) {
    --m.outstanding;
    for (uint64_t id : m.restoreAsks) answer(id, t.proxyErr.empty() ? 200 : 500, "");
    m.restoreAsks.clear();
    bool wasUp = m.phase == Phase::TearingDown;
    if (wasUp) {
      m.core.reset();
      m.pin = {};
      m.tun = false;
      m.phase = m.blocking ? Phase::Blocked : Phase::Idle;
      m.blocking = false;
      out.push_back(HoldShutdown{false});
      for (auto& a : m.afterTeardown) answer(a.id, a.status, std::move(a.body));
      m.afterTeardown.clear();
      answerChecks(true);
    }
    m.pinLeft = t.pinLeft;
    std::string undone = !t.proxyErr.empty()       ? restoreFailedPrefix + t.proxyErr
                         : !t.pinLeft.node.empty() ? routeLeftText
                                                   : "";
    if (!undone.empty()) {
      // The saved values stay on disk; what is left is tried again.
      if (m.undone.empty()) m.restoresLeft = restoreTries;
      m.undone = undone;
      if (m.restoresLeft > 0) {
        --m.restoresLeft;
        out.push_back(Arm{0, Timer::Restore, restoreGap});
      }
    } else {
      m.restoresLeft = 0;
      m.undone.clear();
    }
    // The exit's teardown is over; a shutdown called off leaves a client
    // that can connect again.
    if (wasUp && m.closing) {
      m.closing = false;
      for (uint64_t id : m.closeAsks) answer(id, 200, "");
      m.closeAsks.clear();
    }
  }

  void on(const ModeLoaded& l) {
    if (m.phase == Phase::Idle) m.mode = l.mode;
    answer(l.id, 200, "");
  }

  void on(const Nudge& n) { answer(n.id, 200, ""); }

  void on(const Hold&) { ++m.outstanding; }
  void on(const Held&) { --m.outstanding; }
};

}  // namespace

const char* linkStateName(LinkState s) {
  switch (s) {
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Connected:
      return "connected";
    case LinkState::Reconnecting:
      return "reconnecting";
    case LinkState::Disconnecting:
      return "disconnecting";
    case LinkState::Blocked:
      return "blocked";
    case LinkState::Disconnected:
      break;
  }
  return "disconnected";
}

LinkView viewOf(const LinkModel& m) {
  LinkView v;
  // Why the connection was lost comes first: the page shows the first line.
  v.reason =
      m.reason.empty() || m.undone.empty() ? m.reason + m.undone : m.reason + "\n" + m.undone;
  v.tun = m.tun;
  switch (m.phase) {
    case Phase::Idle:
      v.state = m.queued.empty() ? LinkState::Disconnected : LinkState::Connecting;
      break;
    case Phase::Preparing:
    case Phase::Starting:
    case Phase::Verifying:
      v.state = LinkState::Connecting;
      break;
    case Phase::Up:
      v.state = LinkState::Connected;
      break;
    case Phase::BackingOff:
    case Phase::Retrying:
      v.state = LinkState::Reconnecting;
      v.tries = m.tries;
      break;
    case Phase::TearingDown:
      v.state = LinkState::Disconnecting;
      break;
    case Phase::Blocked:
      v.state = LinkState::Blocked;
      break;
  }
  return v;
}

LinkStep linkStep(LinkModel m, const Event& event, Clock::time_point now) {
  LinkStep step{std::move(m), {}};
  Rules rules{step.model, step.actions, now};
  std::visit([&](const auto& e) { rules.on(e); }, event);
  rules.settle();
  return step;
}
