// The default-route probe and host routes on Linux.
#include "../platform.h"

namespace platform {

RunResult runRouteProbe() { return {"not implemented", -1, {}}; }
void deleteHostRoute(const std::string&) {}
void addHostRoute(const std::string&, const std::string&) {}

}  // namespace platform
