// After the core's own exit: new starts on the configuration last written,
// then, when they fail or the core keeps dying, the one teardown.
#include <chrono>
#include <thread>

#include "engine.h"
#include "tunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The waits before the first, second and third new start after a death.
constexpr std::chrono::milliseconds tryWaits[] = {std::chrono::seconds(1), std::chrono::seconds(3),
                                                  std::chrono::seconds(10)};
// Deaths counted over this window; this many within it give up at once.
constexpr auto deathWindow = std::chrono::seconds(60);
constexpr size_t deathsToGiveUp = 4;
constexpr auto cancelPoll = std::chrono::milliseconds(50);
// A try waits for the lifecycle lock for as long as its episode stands.
constexpr auto whileWanted = std::chrono::hours(24);

std::string reasonFor(const platform::ProcessExit& e) {
  return "ядро завершилось: " + e.how + (e.output.empty() ? "" : "\n" + e.output);
}

// Sleeps d; false as soon as the tries are cancelled.
bool waitUnlessCancelled(std::chrono::milliseconds d, const CancelMark& mark) {
  for (auto end = Clock::now() + d; Clock::now() < end;) {
    if (mark.cancelled()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(cancelPoll, end - Clock::now()));
  }
  return !mark.cancelled();
}

}  // namespace

// Whether the tries of this episode still stand. Callers hold mu.
bool Engine::current(uint64_t mine, const CancelMark& mark) const {
  return episode == mine && !mark.cancelled() && view().state == LinkState::Reconnecting;
}

bool Engine::stillCurrent(uint64_t mine, const CancelMark& mark) const {
  std::lock_guard lock(mu);
  return current(mine, mark);
}

// One new start on the kept configuration; "" once the core listens and the
// tunnel check passes. A failed start leaves no core, but the route and the
// proxy as they are.
std::string Engine::tryOnce(const CancelMark& mark) {
  // The route may have gone with the link that dropped the core.
  repinNode();
  std::string err =
      startXray(kept.dir, kept.bin, kept.cfgPath, kept.config, kept.source, mark.check());
  if (err.empty())
    err = awaitXray(mark.check()) ? verifyTunnel(kept.beforeIP, mark.check())
                                  : "ядро не слушает порт";
  if (err.empty()) return err;
  std::lock_guard lock(mu);
  dropCore();
  return err;
}

// The connection is up on the recorded core. Callers hold the lifecycle lock.
void Engine::settle() {
  std::lock_guard lock(mu);
  setLinkState(LinkState::Connected);
  if (xrayCmd && !platform::processRunning(*xrayCmd) && lastExit.id == xrayCmd->id)
    coreDied(lastExit.reason);
}

void Engine::heal(uint64_t mine, CancelMark mark, bool giveUpAtOnce) {
  auto wanted = [&] { return stillCurrent(mine, mark); };
  for (size_t t = 0; !giveUpAtOnce && t < std::size(tryWaits); ++t) {
    if (!waitUnlessCancelled(tryWaits[t], mark)) return;
    std::unique_lock lock(lifecycleMu, std::defer_lock);
    if (!lockWithin(lock, whileWanted, wanted) || !wanted()) return;
    setTries(static_cast<int>(t + 1));
    std::string err = tryOnce(mark);
    if (err.empty()) return settle();
    if (mark.cancelled()) return;
    // Without the administrator's helper no try can start the core.
    if (err.starts_with(platform::noAdminPrefix)) {
      setReason(err);
      break;
    }
  }
  auto lock = lifecycle();
  if (wanted()) disconnect();
}

// The recorded core has ended while connected, or the connection failed its
// check. Callers hold mu.
void Engine::coreDied(const std::string& reason) {
  dropCore();
  auto now = Clock::now();
  while (!deaths.empty() && now - deaths.front() >= deathWindow) deaths.pop_front();
  deaths.push_back(now);
  setReconnecting(reason);
  std::thread(&Engine::heal, this, ++episode, mark(), deaths.size() >= deathsToGiveUp).detach();
}

void Engine::onExit(const platform::Process& p, const platform::ProcessExit& e) {
  std::lock_guard lock(mu);
  // A core killed on purpose is no longer recorded when its end is told.
  if (!xrayCmd || xrayCmd->id != p.id) return;
  if (view().state == LinkState::Connected) return coreDied(reasonFor(e));
  lastExit = {p.id, reasonFor(e)};
}

void Engine::watchCore() {
  std::call_once(watching, [this] {
    platform::watchProcessExits(
        [this](const platform::Process& p, const platform::ProcessExit& e) { onExit(p, e); });
  });
}

void Engine::markConnected(const Connection& c) {
  kept = c;
  setTun(c.source.tun);
  {
    std::lock_guard lock(mu);
    deaths.clear();
  }
  platform::holdShutdown(true);
  settle();
}
