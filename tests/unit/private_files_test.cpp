// What the client keeps in its data folder is the user's alone: the folder,
// the web view's profile and the local API key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
