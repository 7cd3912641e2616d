#include "watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// However often the link flaps, the routes are looked at, and the node route
// moved, at most this often.
constexpr auto lookGap = std::chrono::seconds(1);

// What the events have asked for and not yet had.
struct Pending {
  std::mutex m;
  std::condition_variable wake;
  bool route = false;
  bool resume = false;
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

// One thread does the work the events ask for, so a burst of them collapses
// into one look at the routes (at most one a second, which bounds the moves
// too) and one tunnel check.
[[noreturn]] void react() {
  Pending& p = pending();
  Clock::time_point lastLook = Clock::now() - lookGap;
  std::unique_lock lock(p.m);
  for (;;) {
    p.wake.wait(lock, [&] { return p.route || p.resume; });
    if (p.route && Clock::now() < lastLook + lookGap) {
      p.wake.wait_until(lock, lastLook + lookGap, [] { return false; });
    }
    bool route = std::exchange(p.route, false);
    bool woke = std::exchange(p.resume, false);
    lock.unlock();
    // The probe runs only while a node route is pinned.
    Repin repin = route ? p.engine->repinNode() : Repin::NothingPinned;
    if (repin != Repin::NothingPinned) lastLook = Clock::now();
    if (repin == Repin::Moved) {
      p.engine->checkTunnel("сеть сменилась");
    } else if (woke) {
      p.engine->checkTunnel("после сна");
    }
    lock.lock();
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
