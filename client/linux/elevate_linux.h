// How the client gets its root helper on Linux.
#pragma once

#include <string>
#include <vector>

namespace platform {

// What starts the helper for the executable exe: pkexec by its full path,
// never looked up on PATH, without its text agent (which would read a
// password from the socket). A development build takes a stand-in for
// pkexec from KORVO_ELEVATOR, given the same arguments.
std::vector<std::string> helperCommand(const std::string& exe);

// The text for a pkexec that ended with status before the helper answered.
std::string elevatorExitMessage(int status);

}  // namespace platform
