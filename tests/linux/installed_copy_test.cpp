// Which copy pkexec may elevate: only the installed one, which only root can
// change, in folders only root can change; real files and folders, made and
// given away by the test (root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "linux/installed_copy_linux.h"

namespace {

TEST(InstalledCopy, OnlyRootsCopyInRootsFoldersAtTheActionsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // A folder under /run (root's, closed to others) stands in for /usr.
  char made[] = "/run/korvo-installed-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  struct Gone {
    std::string path;
    ~Gone() { std::filesystem::remove_all(path); }
  } dir{made};
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  std::string bin = dir.path + "/bin", exe = bin + "/korvo";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::ofstream(exe) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  ASSERT_EQ(platform::installedCopyProblem(exe, exe), "") << "the test's folders are not root's";

  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  };
  const Case cases[] = {
      {"another user's file", [&] { (void)!chown(exe.c_str(), 65534, 65534); },
       [&] { (void)!chown(exe.c_str(), 0, 0); }},
      {"a file others may write", [&] { chmod(exe.c_str(), 0757); },
       [&] { chmod(exe.c_str(), 0755); }},
      {"a file its group may write", [&] { chmod(exe.c_str(), 0775); },
       [&] { chmod(exe.c_str(), 0755); }},
      {"another user's folder", [&] { (void)!chown(bin.c_str(), 65534, 65534); },
       [&] { (void)!chown(bin.c_str(), 0, 0); }},
      {"a folder others may write", [&] { chmod(bin.c_str(), 0777); },
       [&] { chmod(bin.c_str(), 0755); }},
      {"a parent folder others may write", [&] { chmod(dir.path.c_str(), 0777); },
       [&] { chmod(dir.path.c_str(), 0755); }},
      {"a link",
       [&] {
         std::rename(exe.c_str(), (exe + ".real").c_str());
         (void)!symlink((exe + ".real").c_str(), exe.c_str());
       },
       [&] { std::rename((exe + ".real").c_str(), exe.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_NE(platform::installedCopyProblem(exe, exe), "");
    c.mend();
    ASSERT_EQ(platform::installedCopyProblem(exe, exe), "");
  }
  EXPECT_NE(platform::installedCopyProblem(exe, "/usr/bin/korvo"), "") << "another path";
}

}  // namespace
