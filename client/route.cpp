/*
 * Turns the route probe's output into an interface alias and gateway, and adds or removes the host
 * route to a node. The last pinned route is remembered under pinnedMu, which guards that record
 * and not the platform calls.
 */
#include "route.h"

#include <mutex>

#include "platform.h"
#include "text.h"

namespace {

const char* const noDefaultRoute = "нет маршрута по умолчанию";

std::mutex pinnedMu;
PinnedRoute pinned;

}  // namespace

RouteProbe parseProbeLine(std::string_view output) {
  RouteProbe r;
  std::string_view line = trimSpace(output);
  std::string_view pair = line;
  if (auto hash = line.find('#'); hash != std::string_view::npos) {
    pair = line.substr(0, hash);
    r.otherVPN = line.substr(hash + 1) == "1";
  }
  auto bar = pair.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == pair.size()) {
    r.error = noDefaultRoute;
    return r;
  }
  r.alias = std::string(pair.substr(0, bar));
  r.gateway = std::string(pair.substr(bar + 1));
  return r;
}

RouteProbe physicalRoute() {
  platform::RunResult run = platform::runRouteProbe();
  if (!run.error.empty()) {
    RouteProbe r;
    r.error = run.error;
    return r;
  }
  return parseProbeLine(run.output);
}

void pinNodeRoute(const std::string& node, const std::string& gateway) {
  if (node.empty() || gateway.empty()) return;
  // Deleted first, so a route through an earlier gateway does not stay beside the new one.
  platform::deleteHostRoute(node);
  platform::addHostRoute(node, gateway);
  std::lock_guard lock(pinnedMu);
  pinned = {node, gateway};
}

void unpinNodeRoute(const std::string& node) {
  if (node.empty()) return;
  platform::deleteHostRoute(node);
  std::lock_guard lock(pinnedMu);
  // Removing some other node's route must not forget the one still pinned.
  if (pinned.node == node) pinned = {};
}

PinnedRoute pinnedRoute() {
  std::lock_guard lock(pinnedMu);
  return pinned;
}
