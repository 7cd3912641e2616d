// The file-writing module on Linux. Every name is resolved relative to its
// folder, opened once without following a symbolic link, so a link planted at
// the folder or at the name cannot lead a write elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "../filewrite.h"
#include "../platform.h"
#include "../text.h"
#include "fd_linux.h"

namespace {

using platform::Fd;
using platform::sysError;

// The folder part and the last element of path.
void splitPath(const std::string& path, std::string& dir, std::string& name) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// A folder of root's that no one else may change: a link there was put by
// root, not by the user.
bool rootsOwn(int dirFd) {
  struct stat st;
  return ::fstat(dirFd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Opens the folder dir; a symbolic link in its place is refused. As
// administrator the whole chain is opened element by element, each relative
// to the one before and without following a link, but for links in root's
// own folders (such as /home leading elsewhere): below them everything is the
// user's, and a link there could lead the elevated copy anywhere.
int openFolderChain(const std::string& dir) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!platform::isElevated()) return ::open(dir.c_str(), flags | O_NOFOLLOW);
  Fd folder{::open(dir[0] == '/' ? "/" : ".", flags)};
  size_t start = 0;
  while (folder.fd >= 0 && start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    std::string element = dir.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    int next =
        ::openat(folder.fd, element.c_str(), rootsOwn(folder.fd) ? flags : flags | O_NOFOLLOW);
    ::close(folder.fd);
    folder.fd = next;
  }
  int opened = folder.fd;
  folder.fd = -1;
  return opened;
}

// Opens the folder that holds path; a symbolic link in its place is refused.
std::string openFolder(const std::string& path, Fd& dirFd, std::string& name) {
  std::string dir;
  splitPath(path, dir, name);
  if (name.empty() || name == "." || name == "..") return "not a file name: " + path;
  dirFd.fd = openFolderChain(dir);
  if (dirFd.fd < 0) return sysError("open", dir);
  return {};
}

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "write " + path + ": " + std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string writeAllSynced(int fd, std::string_view data, const std::string& path) {
  std::string err = writeAll(fd, data, path);
  if (err.empty() && ::fsync(fd) != 0) err = sysError("sync", path);
  return err;
}

// Writes data into a new file beside name; returns its name in tmp.
std::string writeTemporary(int dirFd, const std::string& path, const std::string& name,
                           std::string_view data, unsigned mode, std::string& tmp) {
  static std::atomic<unsigned> serial{0};
  tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  Fd fd{::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return sysError("open", path);
  std::string err;
  if (::fchmod(fd.fd, mode) != 0) err = sysError("chmod", path);
  // Handed over while it has no name yet, so nothing else can be changed instead.
  platform::giveToUser(path, fd.fd);
  if (err.empty()) err = writeAllSynced(fd.fd, data, path);
  if (::close(fd.fd) != 0 && err.empty()) err = sysError("close", path);
  fd.fd = -1;
  if (!err.empty()) ::unlinkat(dirFd, tmp.c_str(), 0);
  return err;
}

}  // namespace

std::string writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd dir;
  std::string name, tmp;
  if (auto err = openFolder(path, dir, name); !err.empty()) return err;
  if (auto err = writeTemporary(dir.fd, path, name, data, mode, tmp); !err.empty()) return err;
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    std::string err = sysError("rename", path);
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return err;
  }
  ::fsync(dir.fd);
  return {};
}

std::string writeNewFile(const std::string& path, std::string_view data, unsigned mode,
                         bool& exists) {
  exists = false;
  Fd dir;
  std::string name, tmp;
  if (auto err = openFolder(path, dir, name); !err.empty()) return err;
  if (auto err = writeTemporary(dir.fd, path, name, data, mode, tmp); !err.empty()) return err;
  std::string err;
  if (::linkat(dir.fd, tmp.c_str(), dir.fd, name.c_str(), 0) != 0) {
    exists = errno == EEXIST;
    err = sysError("link", path);
  }
  ::unlinkat(dir.fd, tmp.c_str(), 0);
  if (err.empty()) ::fsync(dir.fd);
  return err;
}

std::string makeFolder(const std::string& path, unsigned mode, bool& created) {
  created = false;
  Fd parent;
  std::string name;
  if (auto err = openFolder(path, parent, name); !err.empty()) return err;
  if (::mkdirat(parent.fd, name.c_str(), mode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return sysError("mkdir", path);
  }
  struct stat st;
  if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sysError("stat", path);
  if (!S_ISDIR(st.st_mode)) return "not a folder: " + path;
  Fd self{::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (self.fd < 0 || ::fstat(self.fd, &st) != 0) return sysError("open", path);
  // A new folder gets exactly mode (mkdir's is narrowed by the umask); one
  // found wider than mode is narrowed to it.
  unsigned now = st.st_mode & 07777;
  if (created || (now & ~mode & 0777) != 0) ::fchmod(self.fd, created ? mode : now & mode);
  if (created) platform::giveToUser(path, self.fd);
  return {};
}

std::string makeFolders(const std::string& path, unsigned mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    bool created = false;
    if (auto err = makeFolder(part, mode, created); !err.empty()) return err;
  }
  return {};
}

void removeFile(const std::string& path) {
  Fd dir;
  std::string name;
  if (openFolder(path, dir, name).empty()) ::unlinkat(dir.fd, name.c_str(), 0);
}

int platform::openStateFile(const std::string& path) {
  Fd dir;
  std::string name;
  if (!openFolder(path, dir, name).empty()) return -1;
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  Fd fd{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return -1;
  // A second name would be a link to a file somewhere else.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    errno = EINVAL;
    return -1;
  }
  int opened = fd.fd;
  fd.fd = -1;
  return opened;
}

bool readStateFile(const std::string& path, std::string& out) {
  Fd fd{platform::openStateFile(path)};
  if (fd.fd < 0) return false;
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  out = std::move(data);
  return true;
}

OutputFile::~OutputFile() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

std::string openOutputFile(const std::string& path, unsigned mode, OutputFile& out) {
  Fd dir;
  std::string name;
  if (auto err = openFolder(path, dir, name); !err.empty()) return err;
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  // Read as well: the end of a child's output is read through this very
  // descriptor.
  Fd fd{
      ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
  if (fd.fd < 0) return sysError("open", path);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return sysError("stat", path);
  // A second name would be a link to a file somewhere else.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return "not a file of its own: " + path;
  // Emptied only once known to be a regular file of this folder.
  if (::ftruncate(fd.fd, 0) != 0) return sysError("truncate", path);
  if (::fchmod(fd.fd, mode) != 0) return sysError("chmod", path);
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
  platform::giveToUser(path, fd.fd);
  if (out.handle >= 0) ::close(static_cast<int>(out.handle));
  out.handle = fd.fd;
  fd.fd = -1;
  return {};
}

FILE* openUnnamedFile(const std::string& dir, std::string& err) {
  Fd folder{openFolderChain(dir)};
  if (folder.fd < 0) {
    err = sysError("open", dir);
    return nullptr;
  }
  Fd fd{::openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
  if (fd.fd < 0) {
    err = sysError("open a file without a name in", dir);
    return nullptr;
  }
  FILE* f = ::fdopen(fd.fd, "w+b");
  if (!f) {
    err = sysError("open a file without a name in", dir);
    return nullptr;
  }
  fd.fd = -1;
  return f;
}
