// The elevated restart on Linux, with stand-in pkexec programs on the search
// path that behave as pkexec does for each answer of the prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "filewrite.h"
#include "linux/elevate_linux.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

struct Pkexec : ::testing::Test {
  TempDir bin;
  TempDir work;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::string oldCwd;

  void SetUp() override {
    char buf[4096];
    oldCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    setEnv("PATH", bin.path);
  }
  void TearDown() override {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    (void)::chdir(oldCwd.c_str());
  }
  void setEnv(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A pkexec that writes its arguments, one a line, and then runs script.
  void fakePkexec(const std::string& script) {
    std::string path = bin.path + "/pkexec";
    ASSERT_EQ(writeFile(path,
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            bin.path + "/args\"\n" + script + "\n",
                        0755),
              "");
  }
  std::vector<std::string> args() {
    std::string text;
    readFile(bin.path + "/args", text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST_F(Pkexec, MissingPkexecIsAClearError) {
  std::string err = platform::startElevatedCopy("/home/u/conf/Korvo");
  EXPECT_NE(err.find("pkexec не найден"), std::string::npos) << err;
}

TEST_F(Pkexec, RefusedPromptsAreReportedAsSuch) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 126", "pkexec: запрос прав администратора отклонён"},
      {"exit 127", "pkexec: права администратора не получены"},
      // pkexec passed, but the copy ended before it could show itself.
      {"exec 3>&-; exit 1", "pkexec: копия с правами администратора сразу завершилась (код 1)"},
  };
  for (const auto& [script, want] : cases) {
    fakePkexec(script);
    std::string err = platform::startElevatedCopy("/home/u/conf/Korvo");
    EXPECT_TRUE(err.starts_with(want)) << script << ": " << err;
  }
}

// The prompt takes its time; the answer is given when pkexec starts the copy
// (it closes every descriptor above 2 on that exec), not before.
TEST_F(Pkexec, StartedCopyGetsTheDisplayDataFolderAndWorkingFolder) {
  fakePkexec("/bin/sleep 0.3; exec 3>&-; exec /bin/sleep 5");
  ASSERT_EQ(::chdir(work.path.c_str()), 0);
  setEnv("DISPLAY", ":7");
  setEnv("WAYLAND_DISPLAY", std::nullopt);
  setEnv("XAUTHORITY", "/home/u/.Xauthority");
  setEnv("XDG_RUNTIME_DIR", "/run/user/1000");
  setEnv("XDG_CONFIG_HOME", "/home/u/conf");
  setEnv("XDG_DATA_HOME", "/home/u/data");

  EXPECT_EQ(platform::startElevatedCopy("/home/u/conf/Korvo"), "");
  std::vector<std::string> want = {
      "/usr/bin/env",
      "--chdir=" + work.path,
      "DISPLAY=:7",
      "XDG_RUNTIME_DIR=/run/user/1000",
      "XAUTHORITY=/home/u/.Xauthority",
      "XDG_CONFIG_HOME=/home/u/conf",
      "XDG_DATA_HOME=/home/u/data",
      selfExe(),
  };
  EXPECT_EQ(args(), want);
}

// The installed client is started by pkexec itself, so that its polkit action
// names it; only the data folder goes along, in the internal argument.
TEST_F(Pkexec, InstalledClientIsStartedDirectlyWithItsDataFolder) {
  setEnv("DISPLAY", ":7");
  std::vector<std::string> want = {"/usr/bin/korvo", "--elevated-data-folder=/home/u/conf/Korvo"};
  EXPECT_EQ(platform::pkexecArguments("/usr/bin/korvo", "/home/u/conf/Korvo"), want);
  // Any other place is a build tree: the env form.
  auto other = platform::pkexecArguments("/usr/local/bin/korvo", "/home/u/conf/Korvo");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.front(), "/usr/bin/env");
  EXPECT_EQ(other.back(), "/usr/local/bin/korvo");
}
