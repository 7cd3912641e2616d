/*
 * Compares the path with the installed one, then checks owner, type and write bits of the file and
 * each folder above it, since whoever can write a folder can replace what it holds.
 */
#include "installed_copy_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Root's, and writable by no group or other user.
std::string onlyRootWrites(const std::string& path, bool folder) {
  struct stat st {};
  // lstat doesn't follow a final link, so a link fails the type check below.
  if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return path + (folder ? " is not a folder" : " is not a regular file");
  if (st.st_uid != 0) return path + " is not root's";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by others";
  return "";
}

}  // namespace

std::string installedCopyProblem(const std::string& exe, const std::string& installed) {
  if (exe != installed) return exe + " is not " + installed;
  if (std::string err = onlyRootWrites(exe, false); !err.empty()) return err;
  // For /usr/bin/korvo this checks /usr/bin, then /usr; the next cut leaves "", so / is checked
  // after the loop.
  for (std::string folder = exe.substr(0, exe.rfind('/')); !folder.empty();
       folder = folder.substr(0, folder.rfind('/'))) {
    if (std::string err = onlyRootWrites(folder, true); !err.empty()) return err;
  }
  return onlyRootWrites("/", true);
}

}  // namespace platform
