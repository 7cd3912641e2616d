/*
 * Keeps a small table of host routes, one gateway per node, that the add, delete and presence
 * calls share. The probe is separate: it returns whatever result the test set last. Changes are
 * recorded even when the table stays as it was.
 */
#include "fake_route.h"

#include <map>
#include <mutex>

#include "fake_platform.h"

namespace {

std::mutex probeMu;
platform::RunResult probe{"no probe", -1, {}};
// The host routes as the fake kernel holds them: node -> gateway.
std::map<std::string, std::string> hostRoutes;
bool removalRefused = false;

}  // namespace

namespace fake {

void setRouteProbe(const platform::RunResult& result) {
  std::lock_guard lock(probeMu);
  probe = result;
}

void loseHostRoutes() {
  std::lock_guard lock(probeMu);
  hostRoutes.clear();
}

void refuseRouteRemoval(bool on) {
  std::lock_guard lock(probeMu);
  removalRefused = on;
}

}  // namespace fake

namespace platform {

RunResult runRouteProbe() {
  fake::record("probe");
  std::lock_guard lock(probeMu);
  return probe;
}

void deleteHostRoute(const std::string& node) {
  fake::record("route del " + node);
  std::lock_guard lock(probeMu);
  // Erasing an unknown node does nothing.
  if (!removalRefused) hostRoutes.erase(node);
}

void addHostRoute(const std::string& node, const std::string& gateway) {
  fake::record("route add " + node + " " + gateway);
  std::lock_guard lock(probeMu);
  // Adding a node again replaces its gateway, so a check against the old one then fails.
  hostRoutes[node] = gateway;
}

bool hostRoutePresent(const std::string& node, const std::string& gateway) {
  std::lock_guard lock(probeMu);
  auto it = hostRoutes.find(node);
  return it != hostRoutes.end() && it->second == gateway;
}

}  // namespace platform
