// The ends of the process that come from outside the window: the console's
// control events and the end of the user's session.
#pragma once

#include <windows.h>

namespace platform {

// The console control handler: Ctrl+C, Ctrl+Break and the console's closing
// run the registered clean-up, then the default handler ends the process.
BOOL WINAPI consoleControl(DWORD event);

// Starts the registered clean-up on a thread of its own, unless one is
// running already.
void beginSessionEndCleanup();
// Waits at most ms for that clean-up; true when it has finished.
bool awaitSessionEndCleanup(DWORD ms);

}  // namespace platform
