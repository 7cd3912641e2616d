#include "fake_route.h"

#include <mutex>

#include "fake_platform.h"

namespace {

std::mutex probeMu;
platform::RunResult probe{"no probe", -1, {}};

}  // namespace

namespace fake {

void setRouteProbe(const platform::RunResult& result) {
  std::lock_guard lock(probeMu);
  probe = result;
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
}

void addHostRoute(const std::string& node, const std::string& gateway) {
  fake::record("route add " + node + " " + gateway);
}

}  // namespace platform
