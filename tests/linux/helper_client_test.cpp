// The client's side of the root helper, against stand-ins for pkexec (named
// by KORVO_ELEVATOR, as development builds allow): how a refused prompt reads,
// what the helper is started with, and a client left without its helper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "filewrite.h"
#include "linux/helper_client_linux.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

// A helper that answers the hello, refuses what follows and ends at "strays".
constexpr const char* fakeHelper = R"(import json, struct, sys
def read():
    head = sys.stdin.buffer.read(4)
    if len(head) < 4: sys.exit(0)
    return json.loads(sys.stdin.buffer.read(struct.unpack(">I", head)[0]))
def write(m):
    body = json.dumps(m).encode()
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body); sys.stdout.buffer.flush()
while True:
    m = read()
    if m["op"] == "strays": sys.exit(0)
    write({"id": m["id"], "ok": True} if m["op"] == "hello" else {"id": m["id"], "error": "no"})
)";

struct HelperClient : ::testing::Test {
  TempDir dir;
  void SetUp() override { ::setenv("KORVO_ELEVATOR", (dir.path + "/elevator").c_str(), 1); }
  void TearDown() override { ::unsetenv("KORVO_ELEVATOR"); }
  // An elevator that notes its arguments, one a line, then runs script.
  void elevator(const std::string& script) {
    ASSERT_EQ(
        writeFile(dir.path + "/elevator",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path + "/args\n" + script + "\n",
                  0755),
        "");
  }
};

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST_F(HelperClient, PkexecByItsFullPathWithoutItsTextAgent) {
  ::unsetenv("KORVO_ELEVATOR");
  std::vector<std::string> want = {"/usr/bin/pkexec", "--disable-internal-agent", "/x/korvo",
                                   "--helper"};
  EXPECT_EQ(platform::helperCommand("/x/korvo"), want);
  ::setenv("KORVO_ELEVATOR", "pkexec", 1);  // never looked up on PATH
  EXPECT_EQ(platform::helperCommand("/x/korvo"), want);
}

TEST_F(HelperClient, RefusedPromptsAreReportedAsSuch) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 126", "pkexec: запрос прав администратора отклонён"},
      {"exit 127", "pkexec: права администратора не получены"},
      {"exit 1", "pkexec: помощник с правами администратора сразу завершился (код 1)"},
      // A helper that refuses its client says why.
      {R"(printf '\000\000\000\027{"id":1,"error":"nope"}')", "помощник: nope"},
  };
  for (const auto& [script, want] : cases) {
    elevator(script);
    std::string err = platform::startAdminHelper();
    EXPECT_TRUE(err.starts_with(want)) << script << ": " << err;
    EXPECT_FALSE(platform::helperUp()) << script;
  }
}

TEST_F(HelperClient, AClientWithoutItsHelperHasNoRights) {
  ASSERT_EQ(writeFile(dir.path + "/helper.py", fakeHelper, 0644), "");
  elevator("exec /usr/bin/python3 " + dir.path + "/helper.py");
  ASSERT_EQ(platform::startAdminHelper(), "");
  EXPECT_TRUE(platform::helperUp());
  EXPECT_EQ(fileText(dir.path + "/args"),
            "--disable-internal-agent\n" + selfExe() + "\n--helper\n");
  EXPECT_EQ(platform::startAdminHelper(), "") << "a second elevation finds it running";
  EXPECT_EQ(platform::helperGuard(guardTunDevice), "no") << "the helper's refusal, as it came";

  platform::endAdminStrays();  // the stand-in ends here
  ASSERT_TRUE(within(std::chrono::seconds(5), [] { return !platform::helperUp(); }));
  std::string err;
  EXPECT_FALSE(platform::startAdminCore(
      {dir.path + "/xray", "", "", dir.path + "/xray.log", "{}", "full", true}, err));
  EXPECT_EQ(err, std::string(platform::noAdminPrefix) + "помощник завершился (код 0)");
  EXPECT_FALSE(fileExists(dir.path + "/xray.log")) << "nothing opened for a helper that is gone";
  EXPECT_EQ(platform::helperGuard(guardTunDevice),
            std::string(platform::noAdminPrefix) + "помощник завершился (код 0)");
}
