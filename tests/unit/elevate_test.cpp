// /local/elevate with the scripted elevation prompt: where elevation restarts
// the client (Windows) and where it starts the helper beside it (Linux). The
// cases that could end the process run in a forked child, which reports by
// its exit status.
#include "elevate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app.h"
#include "engine_probe.h"
#include "fake_elevate.h"
#include "fake_platform.h"
#include "test_support.h"

namespace {

// The child's own verdicts; a child that the delayed exit ends reports 0.
constexpr int stillRunning = 42;
constexpr int wrongReply = 3;
constexpr int wrongState = 4;
constexpr int notStarted = 5;

struct Elevate : ::testing::Test {
  TempDir dir;

  void SetUp() override {
    fake::setConfigDir(dir.path);
    fake::setPeerSameUser(true);
    fake::setElevated(false);
    fake::setElevationAnswer("The operation was canceled by the user.");
    fake::setHelperAnswer("pkexec: запрос прав администратора отклонён");
    fake::endHelper();
    fake::clearCalls();
  }
  void TearDown() override {
    fake::setElevationAnswer("The operation was canceled by the user.");
    fake::setHelperAnswer("pkexec: запрос прав администратора отклонён");
    fake::endHelper();
    fake::setElevated(false);
    EngineProbe::recordCore(testEngine(), std::nullopt);
  }
};

void setConnected() {
  EngineProbe::recordCore(testEngine(), platform::Process{4242});
}

bool stillConnected() {
  return EngineProbe::coreId(testEngine()) == 4242;
}

bool called(const std::string& call) {
  auto calls = fake::calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

bool startedCopy() {
  auto calls = fake::calls();
  return std::any_of(calls.begin(), calls.end(),
                     [](const std::string& c) { return c.starts_with("startElevatedCopy "); });
}

// Runs body in a forked child. A body that finds a fault returns its code at
// once; otherwise the child lingers and then reports that it is still running.
// The engine's loop thread does not survive a fork: the child makes its own
// engine, so this process must not have touched it before.
int childStatus(const std::function<int(uint16_t port)>& body, std::chrono::milliseconds linger) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a hung child fails the test instead of hanging it
    LocalServer server{controlRouter};
    int code = body(server.port);
    if (code != 0) _exit(code);
    std::this_thread::sleep_for(linger);
    _exit(stillRunning);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_F(Elevate, OnlyPostIsTaken) {
  LocalServer server{controlRouter};
  setConnected();
  for (const char* method : {"GET", "PUT", "post", "DELETE"}) {
    HttpResult r = localRequest(server.port, method, "/local/elevate");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method\n");
  }
  EXPECT_FALSE(startedCopy());
  EXPECT_TRUE(stillConnected());
}

TEST_F(Elevate, AlreadyElevatedAnswersAdminAndKeepsTheConnection) {
  fake::setElevated(true);
  fake::setElevationAnswer("");
  int status = childStatus(
      [](uint16_t port) {
        setConnected();
        HttpResult r = localRequest(port, "POST", "/local/elevate");
        if (r.status != 200 || r.body != "{\"admin\":true,\"ok\":true}\n") return wrongReply;
        if (!stillConnected()) return wrongState;
        if (startedCopy()) return notStarted;
        return 0;
      },
      std::chrono::milliseconds(800));
  EXPECT_EQ(status, stillRunning);
}

TEST_F(Elevate, DeclinedPromptAnswers500AndTheInstanceGoesOn) {
  if (!platform::elevationRestarts) GTEST_SKIP() << "elevation starts the helper here";
  int status = childStatus(
      [](uint16_t port) {
        setConnected();
        HttpResult r = localRequest(port, "POST", "/local/elevate");
        if (r.status != 500 ||
            r.body != "{\"error\":\"The operation was canceled by the user.\"}\n" ||
            r.header("Content-Type") != "application/json")
          return wrongReply;
        if (!startedCopy()) return notStarted;
        if (!stillConnected()) return wrongState;
        return 0;
      },
      std::chrono::milliseconds(800));
  EXPECT_EQ(status, stillRunning);

  // The same in this process: the handler returns and nothing was torn down.
  LocalServer server{controlRouter};
  setConnected();
  fake::setElevationAnswer("pkexec: запрос прав администратора отклонён");
  HttpResult r = localRequest(server.port, "POST", "/local/elevate");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"pkexec: запрос прав администратора отклонён\"}\n");
  EXPECT_TRUE(stillConnected());
}

TEST_F(Elevate, AcceptedPromptTearsDownAnswersAndExitsWithZero) {
  if (!platform::elevationRestarts) GTEST_SKIP() << "elevation starts the helper here";
  fake::setElevationAnswer("");
  // The copy is given this instance's data folder.
  std::string start = "startElevatedCopy " + dir.path + "/Korvo";
  int status = childStatus(
      [start](uint16_t port) {
        setConnected();
        HttpResult r = localRequest(port, "POST", "/local/elevate");
        // The connection is gone by the time the reply arrives.
        if (stillConnected()) return wrongState;
        if (EngineProbe::coreId(testEngine()) != 0) return wrongState;
        if (r.status != 200 || r.body != "{\"ok\":true,\"restarting\":true}\n") return wrongReply;
        if (!called(start)) return notStarted;
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(status, 0) << "42: the process kept running; 3: reply; 4: connection; 5: no start";
}

// The helper's prompt: declined, nothing changes and the client has no rights;
// accepted, the same client has them from then on and keeps its connection.
TEST_F(Elevate, TheHelperGivesTheSameClientItsRights) {
  if (platform::elevationRestarts) GTEST_SKIP() << "elevation restarts the client here";
  LocalServer server{controlRouter};
  setConnected();
  HttpResult r = localRequest(server.port, "POST", "/local/elevate");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"pkexec: запрос прав администратора отклонён\"}\n");
  EXPECT_NE(localRequest(server.port, "GET", "/local/health").body.find("\"admin\":false"),
            std::string::npos);

  fake::setHelperAnswer("");
  for (int i = 0; i < 2; ++i) {
    r = localRequest(server.port, "POST", "/local/elevate");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"admin\":true,\"ok\":true}\n");
  }
  for (const char* path : {"/local/health", "/local/status"})
    EXPECT_NE(localRequest(server.port, "GET", path).body.find("\"admin\":true"), std::string::npos)
        << path;
  EXPECT_TRUE(stillConnected());
  EXPECT_FALSE(startedCopy());
  auto calls = fake::calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "startAdminHelper"), 2)
      << "the one that failed and the first that ran; the second found it running";
}
