// Running platform programs on Linux.
#include "../platform.h"

namespace platform {

RunResult runHidden(const std::vector<std::string>&, bool) { return {"not implemented", -1, {}}; }

}  // namespace platform
