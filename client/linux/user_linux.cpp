#include "user_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "../platform.h"

namespace platform {

uid_t requestingUser() {
  uid_t me = ::geteuid();
  if (me != 0) return me;
  const char* asker = std::getenv("PKEXEC_UID");
  if (asker == nullptr || *asker == '\0') return me;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(asker, &end, 10);
  if (errno != 0 || *end != '\0' || uid > 0xFFFFFFFEul) return me;
  return static_cast<uid_t>(uid);
}

namespace {
// Set once, before any thread, by an elevated copy whose XDG_DATA_HOME then
// names a place of its own.
std::string& keptDataHome() {
  static std::string home;
  return home;
}
}  // namespace

void keepUserDataHome(const std::string& dir) {
  keptDataHome() = dir;
}

std::string userDataHome() {
  if (!keptDataHome().empty()) return keptDataHome();
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.local/share";
}

void giveToUser(const std::string&, long long handle) {
  uid_t uid = requestingUser();
  if (uid == ::geteuid() || handle < 0) return;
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
