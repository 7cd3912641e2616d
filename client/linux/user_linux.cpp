/*
 * Keeps the uid this process works for in one atomic and hands open files over to that user. Until
 * serveUser stores a uid, the effective user stands in and giveToUser changes nothing.
 */
#include "user_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "../platform.h"

namespace platform {

namespace {
std::atomic<uid_t> served{static_cast<uid_t>(-1)};
}  // namespace

uid_t requestingUser() {
  uid_t user = served.load();
  return user == static_cast<uid_t>(-1) ? ::geteuid() : user;
}

void serveUser(uid_t user) {
  served = user;
}

std::string userDataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.local/share";
}

void giveToUser(const std::string&, long long handle) {
  uid_t uid = requestingUser();
  if (uid == ::geteuid() || handle < 0) return;
  // A gid of -1 tells fchown to leave the group alone, so a uid with no passwd entry can still be
  // made the owner.
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    gid = found->pw_gid;
  // Best effort: a file left to root is still readable by this instance.
  (void)::fchown(static_cast<int>(handle), uid, gid);
}

}  // namespace platform
