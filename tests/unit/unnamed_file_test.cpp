// The file a download goes into: readable as written, out of every other
// opener's reach while it lives, and gone from the folder once closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filewrite.h"
#include "test_support.h"

namespace {

std::vector<std::filesystem::path> entries(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) found.push_back(e.path());
  return found;
}

TEST(UnnamedFile, ReadsBackWhatWasWrittenAndLeavesNothing) {
  TempDir dir;
  std::string err;
  FILE* f = openUnnamedFile(dir.path, err);
  ASSERT_NE(f, nullptr) << err;
  const std::string data = "PK\x03\x04 archive bytes";
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(std::fflush(f), 0);
  // No other opener reaches it: Linux gives it no name, Windows shares it
  // with no one.
  for (const auto& path : entries(dir.path)) {
    EXPECT_FALSE(std::ifstream(path, std::ios::binary).is_open()) << path;
  }
  std::rewind(f);
  std::string back(data.size(), '\0');
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), data.size());
  EXPECT_EQ(back, data);
  std::fclose(f);
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST(UnnamedFile, AMissingFolderIsAnError) {
  TempDir dir;
  std::string err;
  EXPECT_EQ(openUnnamedFile(dir.path + "/missing", err), nullptr);
  EXPECT_NE(err, "");
}

}  // namespace
