// The process's end: nothing of the test process is let go or registered.
#include "fake_platform.h"
#include "platform.h"

namespace platform {

void releaseOwnConsole() {
  fake::record("releaseOwnConsole");
}

void onForcedExit(std::function<void()>) {
  fake::record("onForcedExit");
}

}  // namespace platform
