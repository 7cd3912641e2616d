// One root helper per user: the lock under /run/korvo, taken by root with
// real files, in a /run private to the run (helper.cmake mounts one), so
// /run/korvo itself may be replaced by whatever a test plants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "filewrite.h"
#include "linux/fd_linux.h"
#include "linux/helper_lock_linux.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t user = 65534;
const std::string base = "/run/korvo";
const std::string lockPath = base + "/65534.lock";

struct HelperLock : ::testing::Test {
  TempDir home;  // the user's own folder, somewhere else
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take root's lock";
    if (!std::getenv("KORVO_PRIVATE_RUN_TREE")) GTEST_SKIP() << "run with a private /run";
    std::filesystem::remove_all(base);
    ASSERT_EQ(::chown(home.path.c_str(), user, user), 0);
  }
  void TearDown() override { std::filesystem::remove_all(base); }
};

int take(uid_t who, std::string& err, std::chrono::milliseconds wait = 0ms) {
  return platform::lockHelperForUser(who, wait, err);
}

void makeFolder(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void makeFile(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(writeFile(path, "", mode), "") << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

}  // namespace

// A second helper of the same user is refused while the first holds the
// lock; another user's is not, and the lock goes with the first one's end.
TEST_F(HelperLock, OneHelperPerUser) {
  std::string err;
  platform::Fd first{take(user, err)};
  ASSERT_GE(first.fd, 0) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600);
  EXPECT_EQ(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no core inherits it";

  EXPECT_EQ(take(user, err, 300ms), -1);
  EXPECT_EQ(err, platform::helperAlreadyRuns);
  platform::Fd other{take(user - 1, err)};
  EXPECT_GE(other.fd, 0) << "another user's helper: " << err;

  ::close(std::exchange(first.fd, -1));
  platform::Fd again{take(user, err)};
  EXPECT_GE(again.fd, 0) << err;
}

// A helper that is ending lets go of the lock while the next one waits.
TEST_F(HelperLock, TheNextHelperWaitsForOneThatEnds) {
  std::string err;
  int first = take(user, err);
  ASSERT_GE(first, 0) << err;
  std::thread ending([first] {
    std::this_thread::sleep_for(300ms);
    ::close(first);
  });
  platform::Fd next{take(user, err, std::chrono::milliseconds(10000 * kSlowdown))};
  ending.join();
  EXPECT_GE(next.fd, 0) << err;
}

// Whatever stands at the lock's path or in place of /run/korvo and is not
// root's alone is refused, never followed, and left as it was.
TEST_F(HelperLock, NothingPlantedIsTrusted) {
  const std::string target = home.path + "/target";
  const std::string file = "not a file of root's alone: " + lockPath;
  const std::string folder = "not a folder of root's alone: " + base;
  const std::string link = "open " + lockPath + ": " + std::strerror(ELOOP);
  struct Planted {
    const char* what;
    std::string reason;
    std::function<void()> plant;
  };
  const Planted planted[] = {
      {"a link to the user's file", link,
       [&] {
         makeFolder(base, 0, 0755);
         makeFile(target, user, 0644);
         ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
       }},
      {"a link to a missing file", link,
       [&] {
         makeFolder(base, 0, 0755);
         ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
       }},
      {"the user's file", file,
       [&] {
         makeFolder(base, 0, 0755);
         makeFile(lockPath, user, 0600);
       }},
      {"root's file open to others", file,
       [&] {
         makeFolder(base, 0, 0755);
         makeFile(lockPath, 0, 0644);
       }},
      {"root's file with a second name", file,
       [&] {
         makeFolder(base, 0, 0755);
         makeFile(base + "/other", 0, 0600);
         ASSERT_EQ(::link((base + "/other").c_str(), lockPath.c_str()), 0);
       }},
      {"a pipe", file,
       [&] {
         makeFolder(base, 0, 0755);
         ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
       }},
      {"/run/korvo a link to the user's folder", "open " + base + ": " + std::strerror(ENOTDIR),
       [&] { ASSERT_EQ(::symlink(home.path.c_str(), base.c_str()), 0); }},
      {"/run/korvo the user's folder", folder, [&] { makeFolder(base, user, 0755); }},
      {"/run/korvo open to others", folder, [&] { makeFolder(base, 0, 01777); }},
  };
  for (const auto& [what, reason, plant] : planted) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(base);
    std::filesystem::remove_all(target);
    plant();
    auto before = std::filesystem::symlink_status(target).type();
    std::string err;
    platform::Fd lock{take(user, err)};
    EXPECT_EQ(lock.fd, -1);
    EXPECT_EQ(err, reason);
    EXPECT_EQ(std::filesystem::symlink_status(target).type(), before);
    EXPECT_FALSE(std::filesystem::exists(home.path + "/65534.lock"));
  }
}
