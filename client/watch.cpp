#include "watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform.h"
#include "route.h"

namespace {

using Clock = std::chrono::steady_clock;

// However often the link flaps, the routes are looked at, and the node route
// moved, at most this often.
constexpr auto lookGap = std::chrono::seconds(1);
// After a wake the network may take a while to come back; the check waits
// for a default route this long at most, looking this often.
constexpr auto networkWait = std::chrono::seconds(30);
constexpr auto networkLook = std::chrono::milliseconds(250);
// A check that found the connection busy is tried again this often, until it
// finds the connection free.
constexpr auto busyRetry = std::chrono::milliseconds(500);

// What the events have asked for and not yet had.
struct Pending {
  std::mutex m;
  std::condition_variable wake;
  bool route = false;
  bool resume = false;
  // A check that found the connection busy, and when to try it again.
  std::string recheck;
  Clock::time_point recheckAt;
  Engine* engine = nullptr;
};

// Never destroyed: the thread that waits on it outlives the exit handlers,
// and destroying a condition variable with a waiter blocks for ever.
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}

void routeChanged() {
  Pending& p = pending();
  {
    std::lock_guard lock(p.m);
    p.route = true;
  }
  p.wake.notify_one();
}

void resumed() {
  Pending& p = pending();
  {
    std::lock_guard lock(p.m);
    p.resume = true;
  }
  p.wake.notify_one();
}

// Waits until a default route with a gateway exists, or the limit.
void awaitNetwork() {
  for (auto end = Clock::now() + networkWait; Clock::now() < end;) {
    RouteProbe probe = physicalRoute();
    if (probe.error.empty() && !probe.gateway.empty()) return;
    std::this_thread::sleep_for(networkLook);
  }
}

// What the events just taken ask for: the node route looked at (and moved
// or pinned again) and the tunnel checked; the reason of a check still to
// run, "" when none.
std::string handle(Engine& engine, bool route, bool woke, std::string again,
                   Clock::time_point& lastLook) {
  // Checked before the network is back, a healthy core would be taken for a
  // dead one; and the route may have gone with the link meanwhile.
  if (woke) awaitNetwork();
  Repin repin = route || woke ? engine.repinNode() : Repin::NothingPinned;
  if (repin != Repin::NothingPinned) lastLook = Clock::now();
  std::string why = repin == Repin::Moved ? "сеть сменилась" : woke ? "после сна" : again;
  return why.empty() || engine.checkTunnelOnce(why) != TunnelCheck::Busy ? "" : why;
}

// One thread does the work the events ask for, so a burst of them collapses
// into one look at the routes (at most one a second, which bounds the moves
// too) and one tunnel check. A check that finds the connection busy (a
// connect, a try) is tried again shortly, never dropped, and routes are
// still looked at meanwhile.
[[noreturn]] void react() {
  Pending& p = pending();
  Clock::time_point lastLook = Clock::now() - lookGap;
  std::unique_lock lock(p.m);
  for (;;) {
    auto due = [&] {
      return p.route || p.resume || (!p.recheck.empty() && Clock::now() >= p.recheckAt);
    };
    if (p.recheck.empty()) {
      p.wake.wait(lock, due);
    } else {
      p.wake.wait_until(lock, p.recheckAt, due);
    }
    if (p.route && Clock::now() < lastLook + lookGap) {
      p.wake.wait_until(lock, lastLook + lookGap, [] { return false; });
    }
    bool route = std::exchange(p.route, false);
    bool woke = std::exchange(p.resume, false);
    std::string again = Clock::now() >= p.recheckAt ? std::exchange(p.recheck, {}) : "";
    lock.unlock();
    std::string still = handle(*p.engine, route, woke, again, lastLook);
    lock.lock();
    if (!still.empty()) {
      p.recheck = still;
      p.recheckAt = Clock::now() + busyRetry;
    }
  }
}

}  // namespace

void watchSystemEvents(Engine& engine) {
  static std::once_flag once;
  std::call_once(once, [&engine] {
    pending().engine = &engine;
    std::thread(react).detach();
    platform::watchSystem({routeChanged, resumed, [&engine] { engine.exitCleanup(); }});
  });
}
