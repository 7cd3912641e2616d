#include "engine.h"

#include <thread>

#include "core.h"
#include "proxy.h"
#include "route.h"
#include "tunnel.h"

namespace {

constexpr auto lockPoll = std::chrono::milliseconds(50);

}  // namespace

CancelMark::CancelMark(const Engine& engine)
    : number_(&engine.cancellations), seen_(engine.cancellations.load()) {}

void Engine::cancelConnects() {
  ++cancellations;
}

uint64_t Engine::takeTicket() {
  std::lock_guard lock(turnMu);
  return nextTicket++;
}

Engine::Turn::Turn(Engine& engine, uint64_t ticket) : engine_(engine) {
  std::unique_lock lock(engine.turnMu);
  engine.turnDone.wait(lock, [&] { return engine.serving == ticket; });
}

Engine::Turn::~Turn() {
  {
    std::lock_guard lock(engine_.turnMu);
    ++engine_.serving;
  }
  engine_.turnDone.notify_all();
}

bool Engine::upIn(const std::string& m) {
  auto lock = lifecycle();
  return view().state == LinkState::Connected && running() && kept.source.mode == m;
}

std::string Engine::mode() const {
  std::lock_guard lock(mu);
  return routeMode;
}

bool Engine::running() const {
  std::lock_guard lock(mu);
  return xrayCmd && platform::processRunning(*xrayCmd);
}

bool Engine::nodePinned() const {
  std::lock_guard lock(mu);
  return !pinnedNode.empty();
}

void Engine::recordCore(std::optional<platform::Process> core) {
  xrayCmd = core;
}

void Engine::dropCore() {
  if (xrayCmd) platform::killProcess(*xrayCmd);
  recordCore(std::nullopt);
}

void Engine::dropCoreOnly() {
  std::lock_guard lock(mu);
  dropCore();
}

void Engine::pinNode(const std::string& node, const std::string& gateway) {
  std::lock_guard route(routeMu);
  {
    std::lock_guard lock(mu);
    pinnedNode = node;
    pinnedGateway = gateway;
  }
  pinNodeRoute(node, gateway);
}

void Engine::disconnect() {
  {
    std::lock_guard route(routeMu);
    std::string node;
    {
      std::lock_guard lock(mu);
      if (view().state != LinkState::Disconnected) setLinkState(LinkState::Disconnecting);
      dropCore();
      node = std::exchange(pinnedNode, {});
      pinnedGateway.clear();
    }
    unpinNodeRoute(node);
  }
  setProxy(false);
  setLinkState(LinkState::Disconnected);
  platform::holdShutdown(false);
}

// Polled rather than a timed wait: the thread sanitizer does not see the
// clock-based lock that try_lock_for uses and then reports its unlock.
bool Engine::lockWithin(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds limit,
                        const std::function<bool()>& stillWanted) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (!stillWanted() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(lockPoll);
  }
  return true;
}

void Engine::closeDown(bool killStrays) {
  cancelConnects();
  // A connect or a try sees the cancellation at its next step and ends,
  // undoing what it changed; one that does not within the wait is not waited
  // for longer: the teardown goes ahead, and the cancellation still keeps it
  // from starting a core.
  std::unique_lock lock(lifecycleMu, std::defer_lock);
  lockWithin(lock, closeWait, [] { return true; });
  disconnect();
  if (killStrays) killStrayXray();
}

void Engine::exitCleanup() {
  closeDown(false);
}

void Engine::restartCleanup() {
  closeDown(true);
}

bool Engine::checkTunnel(const std::string& why) {
  return checkTunnelOnce(why) != TunnelCheck::Failed;
}

TunnelCheck Engine::checkTunnelOnce(const std::string& why) {
  std::unique_lock lock(lifecycleMu, std::try_to_lock);
  if (!lock.owns_lock()) return TunnelCheck::Busy;
  long long core = 0;
  {
    std::lock_guard guard(mu);
    if (view().state != LinkState::Connected || !xrayCmd) return TunnelCheck::Passed;
    core = xrayCmd->id;
  }
  CancelMark m = mark();
  std::string err = verifyTunnel(kept.beforeIP, m.check());
  if (err.empty() || m.cancelled()) return TunnelCheck::Passed;
  std::lock_guard guard(mu);
  // A core that died meanwhile is already being replaced by its own watcher.
  if (view().state == LinkState::Connected && xrayCmd && xrayCmd->id == core)
    coreDied(why.empty() ? err : why + ": " + err);
  return TunnelCheck::Failed;
}

Repin Engine::repinNode() {
  std::lock_guard route(routeMu);
  std::string node, was;
  {
    std::lock_guard lock(mu);
    node = pinnedNode;
    was = pinnedGateway;
  }
  if (node.empty()) return Repin::NothingPinned;
  RouteProbe probe = physicalRoute();
  // Pinned again when the gateway moved, and when the kernel dropped the
  // route with its link (a reconnect to the same network, a wake).
  if (!probe.error.empty() || probe.gateway.empty() ||
      (probe.gateway == was && platform::hostRoutePresent(node, was)))
    return Repin::Unchanged;
  pinNodeRoute(node, probe.gateway);
  std::lock_guard lock(mu);
  pinnedGateway = probe.gateway;
  return Repin::Moved;
}
