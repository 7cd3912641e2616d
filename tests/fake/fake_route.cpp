#include "fake_platform.h"
#include "platform.h"

namespace platform {

RunResult runRouteProbe() { return {"no probe", -1, {}}; }
void deleteHostRoute(const std::string&) {}
void addHostRoute(const std::string&, const std::string&) {}

}  // namespace platform
