// What the client keeps in its data folder is the user's alone: the folder,
// the web view's profile and the local API key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "appdir.h"
#include "fake_platform.h"
#include "filewrite.h"
#include "localkey.h"
#include "test_support.h"
#include "text.h"

TEST(PrivateFiles, DataFolderIsCreatedOwnerOnlyAndNarrowedWhenFoundWider) {
  TempDir base;
  fake::setConfigDir(base.path);
  std::string dir = appDir();
  EXPECT_EQ(modeOf(dir), 0700u);

  ::chmod(dir.c_str(), 0755);
  appDir();
  EXPECT_EQ(modeOf(dir), 0700u);

  std::string profile = dir + "/webview";
  makePrivateDir(profile);
  EXPECT_EQ(modeOf(profile), 0700u);
  ::chmod(profile.c_str(), 0777);
  makePrivateDir(profile);
  EXPECT_EQ(modeOf(profile), 0700u);
}

TEST(PrivateFiles, ALinkInPlaceOfTheFolderIsNotFollowed) {
  TempDir base;
  TempDir elsewhere;
  ::chmod(elsewhere.path.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere.path, base.path + "/Korvo");
  fake::setConfigDir(base.path);
  appDir();
  EXPECT_EQ(modeOf(elsewhere.path), 0755u);
}

TEST(PrivateFiles, LocalKeyIsFreshHexAndReplacesTheOldFileOwnerOnly) {
  TempDir base;
  fake::setConfigDir(base.path);
  std::string first = newLocalKey();
  std::string second = newLocalKey();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);

  std::string path = appDir() + "/local-key";
  ASSERT_EQ(writeFile(path, "an older, longer key left by an earlier start", 0644), "");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(saveLocalKey(first), "");
  std::string stored;
  ASSERT_TRUE(readFile(path, stored));
  EXPECT_EQ(stored, first);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(PrivateFiles, KeysCompareOnlyWhenWhollyEqual) {
  std::string key = newLocalKey();
  EXPECT_TRUE(sameKey(key, key));
  EXPECT_FALSE(sameKey(key, ""));
  EXPECT_FALSE(sameKey("", ""));
  EXPECT_FALSE(sameKey(key, key.substr(1)));
  std::string flipped = key;
  flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(sameKey(key, flipped));
}

// A state file counts only when it is a regular file with no other name;
// anything else reads as absent, and a FIFO does not hang the read.
TEST(PrivateFiles, StateFilesAreReadOnlyWhenTheyAreFilesOfTheirOwn) {
  TempDir dir, outside;
  std::string target = outside.path + "/target", name = dir.path + "/state";
  ASSERT_EQ(writeFile(target, "elsewhere", 0644), "");
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool read;
  };
  const Case cases[] = {
      {"a regular file", [&] { ASSERT_EQ(writeFile(name, "own", 0600), ""); }, true},
      {"a link", [&] { std::filesystem::create_symlink(target, name); }, false},
      {"a second name", [&] { std::filesystem::create_hard_link(target, name); }, false},
      {"a folder", [&] { std::filesystem::create_directory(name); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(name);
    c.plant();
    std::string out = "unchanged";
    EXPECT_EQ(readStateFile(name, out), c.read);
    EXPECT_EQ(out, c.read ? "own" : "unchanged");
  }
}

// As administrator no link is followed in a folder of the user's, however
// deep in the chain: a link at ~/.config leads an elevated copy nowhere,
// while a normal start keeps using the user's own link.
TEST(PrivateFiles, AnElevatedCopyFollowsNoLinkInTheUsersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user's home";
  TempDir home, elsewhere;
  ASSERT_EQ(::chown(home.path.c_str(), 65534, 65534), 0);
  std::filesystem::create_directory_symlink(elsewhere.path, home.path + "/.config");
  std::string file = home.path + "/.config/Korvo/state";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere.path + "/Korvo"));
  ASSERT_EQ(writeFile(elsewhere.path + "/Korvo/state", "theirs", 0600), "");
  std::string out;
  fake::setElevated(true);
  EXPECT_FALSE(readStateFile(file, out));
  EXPECT_NE(writeFile(file, "written", 0600), "");
  fake::setElevated(false);
  EXPECT_TRUE(readStateFile(file, out));
  EXPECT_EQ(out, "theirs");
}
