// The helper's lock: every element of /run/korvo/<uid>.lock is opened from "/"
// without following a link and must be root's alone, so no user can plant a
// file for root to open, nor open the lock to hold it against root.
#include "helper_lock_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "admin_folder_linux.h"
#include "fd_linux.h"

namespace platform {

namespace {

// The lock file itself: a regular file of root's, one name, no one else's to open.
int openLockFile(int dir, const std::string& name, const std::string& path, std::string& err) {
  Fd fd{::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
    err = sysError("open", path);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 || st.st_nlink != 1) {
    err = "not a file of root's alone: " + path;
    return -1;
  }
  return std::exchange(fd.fd, -1);
}

// Takes the lock, asking again until wait has passed while another holds it;
// "" or why not.
std::string lockWithin(int fd, std::chrono::milliseconds wait, const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + wait;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return "";
    if (errno != EWOULDBLOCK && errno != EINTR) return sysError("flock", path);
    if (std::chrono::steady_clock::now() >= end) return helperAlreadyRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int lockHelperForUser(uid_t user, std::chrono::milliseconds wait, std::string& err) {
  const std::string name = std::to_string(user) + ".lock";
  const std::string path = "/run/korvo/" + name;
  Fd korvo{openAdminBase(err)};
  if (korvo.fd < 0) return -1;
  Fd lock{openLockFile(korvo.fd, name, path, err)};
  if (lock.fd < 0) return -1;
  if (err = lockWithin(lock.fd, wait, path); !err.empty()) return -1;
  return std::exchange(lock.fd, -1);
}

}  // namespace platform
