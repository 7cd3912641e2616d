// The elevated copy that the installed client starts through pkexec. pkexec
// passes on only the display (allow_gui keeps DISPLAY and XAUTHORITY), so the
// copy takes the user's data folder from its internal argument, once it has
// checked it, and the user's other places from the user's account.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../platform.h"
#include "elevate_linux.h"
#include "fd_linux.h"
#include "user_linux.h"

namespace platform {

namespace {

// A folder whose entries only root and the user can change: owned by one of
// them, and writable by others only under the sticky bit (as /tmp is).
bool trustedFolder(const struct stat& st, uid_t user) {
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != user)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Walks the absolute path from "/" one element at a time without following a
// link; every folder must be trusted and the last one the user's own.
bool userFolderChain(const std::string& path, uid_t user) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || !trustedFolder(st, user)) return false;
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0 || !trustedFolder(st, user)) return false;
    std::swap(dir.fd, next.fd);
    start = end + 1;
  }
  return st.st_uid == user;
}

std::string homeOf(uid_t user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_dir ? pw.pw_dir : "";
}

// N of a name "wayland-N", or -1 for any other name (locks included).
long waylandNumber(const std::string& name) {
  constexpr std::string_view prefix = "wayland-";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 6)
    return -1;
  long n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string userWaylandSocket(const std::string& runtimeDir, uid_t uid) {
  int fd = ::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) return "";
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return "";
  }
  std::string best;
  long bestNumber = -1;
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && (st.st_mode & 077) == 0) {
    while (dirent* e = ::readdir(dir)) {
      long n = waylandNumber(e->d_name);
      if (n < 0 || (bestNumber >= 0 && n >= bestNumber)) continue;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
          st.st_uid != uid)
        continue;
      best = e->d_name;
      bestNumber = n;
    }
  }
  ::closedir(dir);
  return best.empty() ? "" : runtimeDir + "/" + best;
}

std::string userXauthority(const std::string& home, uid_t uid) {
  std::string path = home + "/.Xauthority";
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) return "";
  return path;
}

// The Linux copy is told the user's data folder instead; pkexec vouches for
// the user.
std::string checkElevatingUser(const std::string&) {
  return "not an elevated start on a user's behalf";
}

std::string takeRootsOwnHomes() {
  if (::geteuid() != 0 || requestingUser() == 0) return "";
  std::string err;
  std::string folder = adminFolder(err);
  if (folder.empty()) return err;
  keepUserDataHome(userDataHome());
  for (const char* name : {"webview", "webview/xdg-cache", "webview/xdg-data"}) {
    if (::mkdir((folder + "/" + name).c_str(), 0700) != 0 && errno != EEXIST)
      return "mkdir " + folder + "/" + name + ": " + std::strerror(errno);
  }
  ::setenv("XDG_CACHE_HOME", (folder + "/webview/xdg-cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder + "/webview/xdg-data").c_str(), 1);
  return "";
}

std::string prepareElevatedStart(const std::string& dataFolder) {
  struct stat st {};
  if (::lstat(dataFolder.c_str(), &st) != 0) {
    if (errno != ENOENT) return "stat " + dataFolder + ": " + std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    return "a link: " + dataFolder;
  } else if (!S_ISDIR(st.st_mode)) {
    return "not a folder: " + dataFolder;
  } else if (st.st_uid != requestingUser()) {
    return "another user's folder: " + dataFolder;
  }
  return takeRootsOwnHomes();
}

std::string adoptUserDataFolder(const std::string& dataFolder) {
  uid_t user = requestingUser();
  if (::geteuid() != 0 || user == 0) return "not an elevated start on a user's behalf";
  size_t slash = dataFolder.rfind('/');
  std::string home = homeOf(user);
  if (slash == 0 || slash == std::string::npos || home.empty() ||
      !userFolderChain(dataFolder, user))
    return "data folder refused: " + dataFolder;
  ::setenv("XDG_CONFIG_HOME", dataFolder.substr(0, slash).c_str(), 1);
  // The session key's place, as the user's own start finds it by default.
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  if (std::string err = takeRootsOwnHomes(); !err.empty()) return err;
  // pkexec keeps XAUTHORITY when the session sets it; X11 otherwise looks in
  // the home folder, which is root's here.
  if (std::getenv("XAUTHORITY") == nullptr) {
    if (std::string xauth = userXauthority(home, user); !xauth.empty())
      ::setenv("XAUTHORITY", xauth.c_str(), 1);
  }
  // An absolute WAYLAND_DISPLAY names the socket itself; without one, the
  // window uses X11 through DISPLAY.
  std::string wayland = userWaylandSocket("/run/user/" + std::to_string(user), user);
  if (wayland.empty()) {
    ::unsetenv("WAYLAND_DISPLAY");
  } else {
    ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  }
  return "";
}

}  // namespace platform
