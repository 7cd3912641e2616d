#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace platform {

// A lock on a file in the data folder, held through a descriptor that stays
// open for the process's life: the kernel lets it go with the process,
// however it ends. A file that cannot be opened (a link planted in its place)
// claims nothing and keeps no one from starting.
bool claimInstance(const std::string& dataDir) {
  std::string path = dataDir + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  int err = errno;
  ::close(fd);
  return err != EWOULDBLOCK;
}

}  // namespace platform
