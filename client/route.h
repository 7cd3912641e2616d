// The default-route probe and the host route to the exit node.
#pragma once

#include <string>
#include <string_view>

struct RouteProbe {
  std::string alias;
  std::string gateway;
  bool otherVPN = false;
  std::string error;  // "" on success
};

// Reads the probe's line, "alias|gateway#flag".
RouteProbe parseProbeLine(std::string_view output);
RouteProbe physicalRoute();
void pinNodeRoute(const std::string& node, const std::string& gateway);
void unpinNodeRoute(const std::string& node);

struct PinnedRoute {
  std::string node;
  std::string gateway;
};
// The host route this process last pinned and has not removed; empty when none.
PinnedRoute pinnedRoute();
