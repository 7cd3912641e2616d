// The elevation restart's pieces that the Linux tests reach directly.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Where the package installs the client; its polkit action names this path.
inline constexpr const char* installedPath = "/usr/bin/korvo";

// What pkexec is given to start the copy of exe for the data folder
// dataFolder: the installed client itself with the internal argument, or a
// build tree's client through env with the user's display and folders.
std::vector<std::string> pkexecArguments(const std::string& exe, const std::string& dataFolder);

// The Wayland socket that uid's compositor listens on in runtimeDir (the
// lowest "wayland-N"), when runtimeDir and the socket are uid's own and no
// links; empty when there is none.
std::string userWaylandSocket(const std::string& runtimeDir, uid_t uid);

// home/.Xauthority when it is a file of uid's and no link; empty otherwise.
std::string userXauthority(const std::string& home, uid_t uid);

}  // namespace platform
