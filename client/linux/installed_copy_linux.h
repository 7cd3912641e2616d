// Whether this executable is the installed copy that the polkit action names,
// which only root can change: pkexec's prompt then elevates exactly the
// program the administrator installed.
#pragma once

#include <string>

namespace platform {

// The path the package installs and its polkit action names.
inline constexpr const char* installedExecutable = "/usr/bin/korvo";

// The refusal the user is shown when the copy running is another.
inline constexpr const char* notInstalledText =
    "Для этого режима установите Korvo: запуск с правами администратора возможен только из "
    "установленной копии.";

// "" when exe is installed, a regular file of root's that no group or other
// may write, in folders up to / that are root's and that no group or other
// may write; otherwise what is wrong with it.
std::string installedCopyProblem(const std::string& exe, const std::string& installed);

}  // namespace platform
