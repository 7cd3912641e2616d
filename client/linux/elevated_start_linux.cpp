// A client started as root (sudo, the tests) does the helper's work itself;
// its data folder must be root's own, or root's files would land among
// another user's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../platform.h"

namespace platform {

// Linux never restarts the client elevated: the helper is started instead.
std::string startElevatedCopy(const std::string&) {
  return "not used on Linux";
}

// Only the Windows copy is told the asking user.
std::string checkElevatingUser(const std::string&) {
  return "not an elevated start on a user's behalf";
}

// The helper runs from the path pkexec was given, the installed one.
std::string checkInstalledCopy() {
  return "";
}

// The helper makes its folder under /run at its start.
std::string prepareAdminBase() {
  return "not used on Linux";
}

std::string prepareElevatedStart(const std::string& dataFolder) {
  struct stat st {};
  if (::lstat(dataFolder.c_str(), &st) != 0) {
    if (errno != ENOENT) return "stat " + dataFolder + ": " + std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    return "a link: " + dataFolder;
  } else if (!S_ISDIR(st.st_mode)) {
    return "not a folder: " + dataFolder;
  } else if (st.st_uid != ::geteuid()) {
    return "another user's folder: " + dataFolder;
  }
  return "";
}

}  // namespace platform
