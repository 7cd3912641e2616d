// runHidden against real child programs under Windows (Wine in the test run).
#include <gtest/gtest.h>
#include <windows.h>

#include "child_windows.h"
#include "platform.h"

using platform::runHidden;

TEST(RunHidden, ExitStatusAndError) {
  struct Case {
    const char* status;
    int exitCode;
    const char* error;
  } cases[] = {{"0", 0, ""}, {"3", 3, ": exit status 3"}, {"255", 255, ": exit status 255"}};
  for (const auto& c : cases) {
    auto r = runHidden({selfPath(), "--exit", c.status}, false);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.status;
    EXPECT_EQ(r.error, c.exitCode == 0 ? "" : selfPath() + c.error) << c.status;
    EXPECT_EQ(r.output, "");
  }
}

// Arguments reach the child exactly, whatever quoting they need; standard
// error stays out of the captured output.
TEST(RunHidden, ArgumentsArriveWholeAndOnlyStandardOutputIsCaptured) {
  std::vector<std::string> args = {"plain",      "two words", "",
                                   "quote\"in",  "trail\\",   "trail space\\",
                                   "\\\\server", "tab\there", "кириллица"};
  std::vector<std::string> argv = {selfPath(), "--echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runHidden(argv, true);
  ASSERT_EQ(r.error, "");
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r.output, want);
}

TEST(RunHidden, OutputNotCapturedWhenNotAsked) {
  auto r = runHidden({selfPath(), "--echo", "x"}, false);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "");
}

TEST(RunHidden, ProgramsOnThePath) {
  auto r = runHidden({"cmd", "/c", "echo hello"}, true);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "hello\r\n");
}

TEST(RunHidden, MissingProgram) {
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"korvo-no-such-program"}, {"C:\\no\\such\\program.exe"}, {}}) {
    auto r = runHidden(argv, true);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.exitCode, -1);
  }
}

// Only the standard handles reach a child: an inheritable event of ours
// cannot be signalled through the same handle value in the child.
TEST(RunHidden, ChildGetsNoOtherHandles) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto value = std::to_string(reinterpret_cast<INT_PTR>(event));
  runHidden({selfPath(), "--handle", value}, false);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the child signalled our event through handle " << value;
  CloseHandle(event);
}
