#include "fake_platform.h"
#include "platform.h"

namespace platform {

std::string startElevatedCopy() { return "declined"; }

}  // namespace platform
