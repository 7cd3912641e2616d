// The folder of root's that the helper (or a client run as root) keeps its
// core's configuration and data files in: /run/korvo/<uid>. Every element is
// opened from "/" without following a link, and each must be a folder that
// only root can change, so nothing the user does can point a root core at a
// file of the user's choosing.
#include "admin_folder_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "../platform.h"
#include "fd_linux.h"
#include "user_linux.h"

namespace platform {

namespace {

constexpr const char* base = "/run/korvo";

// Root's folder that no one else may change; with privateToRoot, one no one
// else may even enter.
bool rootOnly(const struct stat& st, bool privateToRoot) {
  mode_t others = privateToRoot ? 077 : 022;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & others) == 0;
}

// Opens name in dir as a folder of root's, creating it with mode when it is
// missing; -1 with err set when it is a link, no folder or not root's alone.
int openRootFolder(int dir, const char* name, mode_t mode, bool privateToRoot,
                   const std::string& path, std::string& err) {
  if (::mkdirat(dir, name, mode) != 0 && errno != EEXIST) {
    err = sysError("mkdir", path);
    return -1;
  }
  Fd fd{::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
    err = sysError("open", path);
    return -1;
  }
  if (!rootOnly(st, privateToRoot)) {
    err = "not a folder of root's alone: " + path;
    return -1;
  }
  int opened = fd.fd;
  fd.fd = -1;
  return opened;
}

}  // namespace

int openAdminBase(std::string& err) {
  Fd root{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) {
    err = sysError("open", "/");
    return -1;
  }
  Fd run{openRootFolder(root.fd, "run", 0755, false, "/run", err)};
  if (run.fd < 0) return -1;
  return openRootFolder(run.fd, "korvo", 0755, false, base, err);
}

namespace {

// The opened admin folder, or -1 with err set.
int openAdminFolder(std::string& path, std::string& err) {
  path = std::string(base) + "/" + std::to_string(requestingUser());
  if (::geteuid() != 0) {
    err = "not elevated";
    return -1;
  }
  Fd korvo{openAdminBase(err)};
  if (korvo.fd < 0) return -1;
  std::string uid = path.substr(path.rfind('/') + 1);
  return openRootFolder(korvo.fd, uid.c_str(), 0700, true, path, err);
}

std::string writeAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? "" : std::strerror(errno);
}

// Replaces name in dir whole: a new file beside it, renamed over it.
std::string replaceFile(int dir, const std::string& folder, const std::string& name,
                        const std::string& data) {
  static std::atomic<unsigned> serial{0};
  std::string path = folder + "/" + name;
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    return "not a file name: " + name;
  std::string tmp = "." + name + ".tmp-" + std::to_string(serial++);
  Fd fd{::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return sysError("open", path);
  std::string err = writeAll(fd.fd, data);
  if (err.empty() && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    err = std::strerror(errno);
  if (!err.empty()) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return "write " + path + ": " + err;
  }
  return {};
}

}  // namespace

std::string adminFolder(std::string& err) {
  std::string path;
  Fd folder{openAdminFolder(path, err)};
  return folder.fd < 0 ? "" : path;
}

std::string writeAdminFiles(const std::vector<std::pair<std::string, std::string>>& files,
                            std::string& err) {
  std::string path;
  Fd folder{openAdminFolder(path, err)};
  if (folder.fd < 0) return "";
  for (const auto& [name, data] : files) {
    err = replaceFile(folder.fd, path, name, data);
    if (!err.empty()) return "";
  }
  ::fsync(folder.fd);
  return path;
}

void removeAdminFiles(const std::vector<std::string>& names) {
  std::string path, err;
  Fd folder{openAdminFolder(path, err)};
  if (folder.fd < 0) return;
  for (const auto& name : names) ::unlinkat(folder.fd, name.c_str(), 0);
}

}  // namespace platform
