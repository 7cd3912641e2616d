// Restarting with administrator rights on Linux.
#include "../platform.h"

namespace platform {

std::string startElevatedCopy() { return "not implemented"; }

}  // namespace platform
