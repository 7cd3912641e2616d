// Running child programs for real: search path, captured or discarded
// output, exit status, arguments passed as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform.h"

namespace {

using platform::runHidden;

// An empty error means the program ran and exited with 0; otherwise it names the program and how
// it ended.
struct RunCase {
  std::string name;
  std::vector<std::string> argv;
  bool capture;
  std::string output;
  std::string error;
  int exitCode;
};

// A failing program keeps the output it wrote before exiting, and one ended by a signal has no
// exit status, so it reports -1. The cat case would hang if the child inherited an open terminal
// as its input.
TEST(RunHidden, Table) {
  const std::vector<RunCase> cases = {
      {"output captured, each argument as it is",
       {"printf", "%s|%s", "a b", "$(id);*"},
       true,
       "a b|$(id);*",
       "",
       0},
      {"standard error discarded", {"sh", "-c", "echo out; echo err >&2"}, true, "out\n", "", 0},
      {"output discarded when not asked for", {"echo", "hello"}, false, "", "", 0},
      {"standard input is empty", {"cat"}, true, "", "", 0},
      {"full path", {"/bin/echo", "x"}, true, "x\n", "", 0},
      {"non-zero exit",
       {"sh", "-c", "echo partial; exit 3"},
       true,
       "partial\n",
       "sh: exit status 3",
       3},
      {"killed", {"sh", "-c", "kill -9 $$"}, true, "", "sh: killed by signal 9", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RunResult r = runHidden(c.argv, c.capture);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

TEST(RunHidden, ProgramThatCannotStart) {
  // In turn: a name not on the search path, a full path that does not exist, an empty name, and no
  // arguments at all, where there is not even a program name to use.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"korvo-no-such-program"}, {"/nonexistent/prog"}, {""}, {}}) {
    platform::RunResult r = runHidden(argv, true);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST(RunHidden, LargeOutputIsReadWhole) {
  // Far more than a pipe holds, so head blocks unless the output is read while it runs; waiting
  // for its exit first would never end.
  platform::RunResult r = runHidden({"head", "-c", "3000000", "/dev/zero"}, true);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output.size(), 3000000u);
}

TEST(RunHidden, ChildSeesOnlyStandardDescriptors) {
  // An inheritable descriptor stays open across exec, so ls would list an extra number if
  // runHidden passed it on.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  platform::RunResult r = runHidden({"ls", "/proc/self/fd"}, true);
  ::close(leaked);
  EXPECT_EQ(r.error, "");
  // ls itself holds the folder open as descriptor 3.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

}  // namespace
