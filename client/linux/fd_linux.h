// Descriptor and error-text helpers shared by the Linux files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

// A descriptor closed when it goes out of scope; -1 when there is none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "op path: reason" for the call that has just failed and set errno.
inline std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// Opens a state file of the data folder for reading as readStateFile does
// (filewrite_linux.cpp); -1 with errno set when it cannot, or when a link or
// anything but a regular file of its own stands at the name.
int openStateFile(const std::string& path);

}  // namespace platform
