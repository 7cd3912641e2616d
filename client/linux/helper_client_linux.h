// The client's side of its root helper: what the other Linux files ask of it.
#pragma once

#include <string>
#include <vector>

#include "../platform.h"

namespace platform {

// What starts the helper for the executable exe: pkexec by its full path,
// never looked up on PATH, without its text agent (which would read a
// password from the socket). A development build takes a stand-in for
// pkexec from KORVO_ELEVATOR, given the same arguments.
std::vector<std::string> helperCommand(const std::string& exe);

// True while the helper runs and answers.
bool helperUp();
// Stops the helper's core p (forced, at once); nothing when it has ended.
void stopHelperCore(const Process& p);
// True while the helper's core p has not ended.
bool helperCoreRunning(const Process& p);
// Pins node through the helper's own look at the default route, or removes
// the pin; failures are ignored, as for the client's own route changes.
void helperPin(const std::string& node, bool pin);
// Has the helper raise the leak guard for the TUN device; "" or why not
// (no helper: noAdminPrefix and why it is not up).
std::string helperGuard(const std::string& device);
// Has the helper lower its guard; nothing when the helper is gone.
void helperUnguard();

}  // namespace platform
