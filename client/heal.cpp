#include "heal.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core.h"
#include "platform.h"
#include "state.h"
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

// Under lifecycleMu.
Connection kept;
// Under mu: the deaths within the window, the episode of tries that runs,
// and an exit seen while the connection was still being built.
std::deque<Clock::time_point> deaths;
uint64_t episode = 0;
struct SeenExit {
  long long id = 0;
  std::string reason;
} lastExit;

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

// Whether the tries of this episode still stand. Callers hold mu.
bool current(uint64_t mine, const CancelMark& mark) {
  return episode == mine && !mark.cancelled() && linkView().state == LinkState::Reconnecting;
}

bool stillCurrent(uint64_t mine, const CancelMark& mark) {
  std::lock_guard lock(mu);
  return current(mine, mark);
}

// One new start on the kept configuration; true once the core listens and
// the tunnel check passes. A failed start leaves no core, but the route and
// the proxy as they are.
bool tryOnce(const CancelMark& mark) {
  std::string err = startXray(kept.dir, kept.bin, kept.cfgPath, kept.config, mark.check());
  if (err.empty())
    err = awaitXray(mark.check()) ? verifyTunnel(kept.beforeIP, mark.check())
                                  : "ядро не слушает порт";
  if (err.empty()) return true;
  std::lock_guard lock(mu);
  dropCore();
  return false;
}

void coreDied(const std::string& reason);

// The connection is up on the recorded core. Callers hold lifecycleMu.
void settle() {
  std::lock_guard lock(mu);
  setLinkState(LinkState::Connected);
  if (xrayCmd && !platform::processRunning(*xrayCmd) && lastExit.id == xrayCmd->id)
    coreDied(lastExit.reason);
}

void heal(uint64_t mine, CancelMark mark, bool giveUpAtOnce) {
  for (size_t t = 0; !giveUpAtOnce && t < std::size(tryWaits); ++t) {
    if (!waitUnlessCancelled(tryWaits[t], mark)) return;
    std::unique_lock lifecycle(lifecycleMu, std::defer_lock);
    // Polled rather than a timed wait: the thread sanitizer does not see the
    // clock-based lock that try_lock_for uses and then reports its unlock.
    while (!lifecycle.try_lock()) {
      if (!stillCurrent(mine, mark)) return;
      std::this_thread::sleep_for(cancelPoll);
    }
    if (!stillCurrent(mine, mark)) return;
    setTries(static_cast<int>(t + 1));
    if (tryOnce(mark)) return settle();
    if (mark.cancelled()) return;
  }
  std::lock_guard lifecycle(lifecycleMu);
  if (stillCurrent(mine, mark)) disconnect();
}

// The recorded core has ended while connected. Callers hold mu.
void coreDied(const std::string& reason) {
  dropCore();
  auto now = Clock::now();
  while (!deaths.empty() && now - deaths.front() >= deathWindow) deaths.pop_front();
  deaths.push_back(now);
  setReconnecting(reason);
  std::thread(heal, ++episode, CancelMark{}, deaths.size() >= deathsToGiveUp).detach();
}

void onExit(const platform::Process& p, const platform::ProcessExit& e) {
  std::lock_guard lock(mu);
  // A core killed on purpose is no longer recorded when its end is told.
  if (!xrayCmd || xrayCmd->id != p.id) return;
  if (linkView().state == LinkState::Connected) return coreDied(reasonFor(e));
  lastExit = {p.id, reasonFor(e)};
}

}  // namespace

void watchCore() {
  static std::once_flag once;
  std::call_once(once, [] { platform::watchProcessExits(onExit); });
}

void markConnected(const Connection& c) {
  kept = c;
  {
    std::lock_guard lock(mu);
    deaths.clear();
  }
  settle();
}
