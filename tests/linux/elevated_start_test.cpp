// The installed client's elevated copy taking over the user's data folder,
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

#include "linux/elevate_linux.h"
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

void socketOwned(const std::string& path, uid_t owner) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

struct ElevatedStart : ::testing::Test {
  TempDir t;
  std::string home, conf, data;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    for (const char* name :
         {"PKEXEC_UID", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    layout(t.path);
  }
  // base/home/conf/Korvo with every folder the user's, the data folder left
  // for each test to make; the user asked for the elevation.
  void layout(const std::string& base) {
    ::setenv("PKEXEC_UID", std::to_string(user).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "/untouched", 1);
    home = base + "/home";
    conf = home + "/conf";
    data = conf + "/Korvo";
    mkdirOwned(home, user, 0755);
    mkdirOwned(conf, user);
  }
  void TearDown() override {
    platform::keepUserDataHome("");
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
};

}  // namespace

// The user's data folder and session key's place; for what GTK and WebKit
// keep, root's own folder, never the user's home.
TEST_F(ElevatedStart, TakesTheUsersOwnFolderAndItsPlaces) {
  if (!std::getenv("KORVO_PRIVATE_RUN")) GTEST_SKIP() << "run with a private /run/korvo";
  mkdirOwned(data, user);
  ASSERT_EQ(platform::adoptUserDataFolder(data), "");
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), conf.c_str());
  passwd* pw = ::getpwuid(user);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::userDataHome(), std::string(pw->pw_dir) + "/.local/share");
  const std::string own = "/run/korvo/" + std::to_string(user) + "/webview";
  EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), own + "/xdg-data");
  EXPECT_EQ(std::string(std::getenv("XDG_CACHE_HOME")), own + "/xdg-cache");
  struct stat st {};
  ASSERT_EQ(::lstat((own + "/xdg-cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0);
}

// A start without the internal argument: the data folder from the
// environment must be no link and the asking user's, or missing.
TEST_F(ElevatedStart, AStartWithoutTheArgumentLooksAtItsDataFolder) {
  if (!std::getenv("KORVO_PRIVATE_RUN")) GTEST_SKIP() << "run with a private /run/korvo";
  EXPECT_EQ(platform::prepareElevatedStart(data), "") << "missing";
  mkdirOwned(data, user);
  EXPECT_EQ(platform::prepareElevatedStart(data), "") << "the user's";
  ASSERT_EQ(::rmdir(data.c_str()), 0);
  mkdirOwned(conf + "/real", user);
  ASSERT_EQ(::symlink("real", data.c_str()), 0);
  EXPECT_NE(platform::prepareElevatedStart(data), "") << "a link";
  ASSERT_EQ(::unlink(data.c_str()), 0);
  mkdirOwned(data, 0);
  EXPECT_NE(platform::prepareElevatedStart(data), "") << "root's";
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

// Each case changes the good layout in one way that must stop the start.
TEST_F(ElevatedStart, RefusesLinksStrangersAndOpenFolders) {
  const std::pair<const char*, std::function<void(ElevatedStart&)>> cases[] = {
      {"data folder is a link to the user's folder",
       [](ElevatedStart& s) {
         mkdirOwned(s.conf + "/real", user);
         ASSERT_EQ(::symlink("real", s.data.c_str()), 0);
       }},
      {"a folder above is a link",
       [](ElevatedStart& s) {
         mkdirOwned(s.home + "/real", user);
         mkdirOwned(s.home + "/real/Korvo", user);
         ASSERT_EQ(::rename(s.conf.c_str(), (s.home + "/old").c_str()), 0);
         ASSERT_EQ(::symlink("real", s.conf.c_str()), 0);
       }},
      {"data folder of another user", [](ElevatedStart& s) { mkdirOwned(s.data, stranger); }},
      {"folder above of another user",
       [](ElevatedStart& s) {
         mkdirOwned(s.data, user);
         ASSERT_EQ(::lchown(s.home.c_str(), stranger, stranger), 0);
       }},
      {"folder above writable by all without the sticky bit",
       [](ElevatedStart& s) {
         mkdirOwned(s.data, user);
         ASSERT_EQ(::chmod(s.home.c_str(), 0777), 0);
       }},
      {"data folder is root's", [](ElevatedStart& s) { mkdirOwned(s.data, 0); }},
      {"a file instead of a folder",
       [](ElevatedStart& s) {
         int fd = ::open(s.data.c_str(), O_CREAT | O_WRONLY, 0600);
         ::close(fd);
         ASSERT_EQ(::lchown(s.data.c_str(), user, user), 0);
       }},
      {"no folder", [](ElevatedStart&) {}},
      {"no user asked",
       [](ElevatedStart& s) {
         mkdirOwned(s.data, user);
         ::unsetenv("PKEXEC_UID");
       }},
      {"root asked",
       [](ElevatedStart& s) {
         mkdirOwned(s.data, user);
         ::setenv("PKEXEC_UID", "0", 1);
       }},
  };
  for (const auto& [name, change] : cases) {
    TempDir fresh;
    layout(fresh.path);
    change(*this);
    EXPECT_NE(platform::adoptUserDataFolder(data), "") << name;
    EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/untouched") << name;
  }
}

TEST_F(ElevatedStart, WaylandSocketIsTheUsersLowestOne) {
  std::string run = t.path + "/run";
  mkdirOwned(run, user);
  EXPECT_EQ(platform::userWaylandSocket(run, user), "") << "no socket yet";
  socketOwned(run + "/wayland-1", user);
  socketOwned(run + "/wayland-0", stranger);
  ASSERT_EQ(::symlink("wayland-1", (run + "/wayland-00").c_str()), 0);
  int lock = ::open((run + "/wayland-1.lock").c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(lock);
  // Another user's socket and a link are passed over.
  EXPECT_EQ(platform::userWaylandSocket(run, user), run + "/wayland-1");
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  EXPECT_EQ(platform::userWaylandSocket(run, user), "") << "runtime folder open to others";
  ASSERT_EQ(::symlink("run", (t.path + "/link").c_str()), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  EXPECT_EQ(platform::userWaylandSocket(t.path + "/link", user), "") << "runtime folder is a link";
}

TEST_F(ElevatedStart, XauthorityIsTheUsersOwnFile) {
  std::string file = home + "/.Xauthority";
  EXPECT_EQ(platform::userXauthority(home, user), "") << "no file";
  ASSERT_EQ(::symlink("/etc/shadow", file.c_str()), 0);
  EXPECT_EQ(platform::userXauthority(home, user), "") << "a link";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(platform::userXauthority(home, user), "") << "root's file";
  ASSERT_EQ(::lchown(file.c_str(), user, user), 0);
  EXPECT_EQ(platform::userXauthority(home, user), file);
}
