// The process's end on Linux: a terminal's interrupt and a termination
// request reach the window loop as signals and end it, after which the
// client's ordinary exit clean-up runs; there is no console to let go and
// nothing further to register.
#include "../platform.h"

namespace platform {

void releaseOwnConsole() {}

void onForcedExit(std::function<void()>) {}

}  // namespace platform
