// What a root process keeps for a user: the helper's own folder under
// /run/korvo, and a client run as root refusing a data folder not its own,
// with real folders owned by a stand-in user (the tests run as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "linux/admin_folder_linux.h"
#include "linux/user_linux.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

constexpr uid_t user = 65534;
constexpr uid_t stranger = 65533;

void mkdirOwned(const std::string& path, uid_t owner, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

struct ElevatedStart : ::testing::Test {
  TempDir t;
  std::string home, conf, data;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    layout(t.path);
  }
  // base/home/conf/Korvo with every folder the user's, the data folder left
  // for each test to make; the process serves the user as the helper does.
  void layout(const std::string& base) {
    platform::serveUser(user);
    home = base + "/home";
    conf = home + "/conf";
    data = conf + "/Korvo";
    mkdirOwned(home, user, 0755);
    mkdirOwned(conf, user);
  }
  void TearDown() override { platform::serveUser(static_cast<uid_t>(-1)); }
};

}  // namespace

// A client run as root takes a data folder from its environment only when it
// is no link and root's own, or missing.
TEST_F(ElevatedStart, ARootClientUsesOnlyItsOwnDataFolder) {
  EXPECT_EQ(platform::prepareElevatedStart(data), "") << "missing";
  mkdirOwned(data, 0);
  EXPECT_EQ(platform::prepareElevatedStart(data), "") << "root's";
  ASSERT_EQ(::rmdir(data.c_str()), 0);
  mkdirOwned(conf + "/real", 0);
  ASSERT_EQ(::symlink("real", data.c_str()), 0);
  EXPECT_NE(platform::prepareElevatedStart(data), "") << "a link";
  ASSERT_EQ(::unlink(data.c_str()), 0);
  mkdirOwned(data, user);
  EXPECT_NE(platform::prepareElevatedStart(data), "") << "the user's";
}

// Root's own folder: made root's and private, and anything else in its place
// refused, a link never followed; files written there are root's whole files.
TEST_F(ElevatedStart, TheAdministratorsFolderIsRootsAlone) {
  if (!std::getenv("KORVO_PRIVATE_RUN")) GTEST_SKIP() << "run with a private /run/korvo";
  const std::string folder = "/run/korvo/" + std::to_string(user);
  std::string err;
  ASSERT_EQ(platform::adminFolder(err), folder) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700);

  std::string target = home + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/config.json").c_str()), 0);
  ASSERT_EQ(platform::writeAdminFiles({{"config.json", "{}"}, {"geoip.dat", "ip"}}, err), folder)
      << err;
  EXPECT_FALSE(fileExists(target));
  ASSERT_EQ(::lstat((folder + "/config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
  EXPECT_EQ(fileText(folder + "/config.json"), "{}");

  const std::pair<const char*, std::function<void()>> refused[] = {
      {"a link to the user's folder",
       [&] { ASSERT_EQ(::symlink(home.c_str(), folder.c_str()), 0); }},
      {"the user's folder", [&] { mkdirOwned(folder, user); }},
      {"root's folder open to others", [&] { mkdirOwned(folder, 0, 0755); }},
  };
  for (const auto& [what, plant] : refused) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(folder);
    plant();
    EXPECT_EQ(platform::adminFolder(err), "");
    EXPECT_EQ(platform::writeAdminFiles({{"config.json", "{}"}}, err), "");
    EXPECT_FALSE(fileExists(home + "/config.json"));
  }
  std::filesystem::remove_all(folder);
}

// The helper's files go when it ends; a name that is not there is no error.
TEST_F(ElevatedStart, TheHelpersFilesAreRemoved) {
  if (!std::getenv("KORVO_PRIVATE_RUN")) GTEST_SKIP() << "run with a private /run/korvo";
  std::string err;
  std::string folder = platform::writeAdminFiles({{"config.json", "{}"}, {"keep", "x"}}, err);
  ASSERT_FALSE(folder.empty()) << err;
  platform::removeAdminFiles({"config.json", "geoip.dat"});
  EXPECT_FALSE(fileExists(folder + "/config.json"));
  EXPECT_TRUE(fileExists(folder + "/keep"));
  std::filesystem::remove_all(folder);
}
