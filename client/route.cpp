#include "route.h"

RouteProbe parseProbeLine(std::string_view) { return {}; }
RouteProbe physicalRoute() { return {}; }
void pinNodeRoute(const std::string&, const std::string&) {}
void unpinNodeRoute(const std::string&) {}
