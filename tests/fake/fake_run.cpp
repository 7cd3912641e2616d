#include "fake_platform.h"
#include "platform.h"

namespace platform {

RunResult runHidden(const std::vector<std::string>&, bool) { return {"no program", -1, {}}; }

}  // namespace platform
