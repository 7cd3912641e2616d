// The client's side of the root helper, against stand-ins for pkexec (named
// by KORVO_ELEVATOR, as development builds allow): how a refused prompt reads,
// what the helper is started with, and a client left without its helper.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "filewrite.h"
#include "linux/helper_client_linux.h"
#include "linux/installed_copy_linux.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

// While set, every send waits (a generous limit) until the other end of its
// socket has closed: a helper that answers and ends before the client's
// hello goes out, however the two are scheduled.
std::atomic<bool> sendAfterPeerEnds{false};

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Send = ssize_t (*)(int, const msghdr*, int);
  static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "sendmsg"));
  if (sendAfterPeerEnds) {
    pollfd p{fd, POLLRDHUP, 0};
    while (::poll(&p, 1, 20000) < 0 && errno == EINTR) {
    }
  }
  return real(fd, msg, flags);
}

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

// pkexec elevates only the installed copy: a copy anywhere else (this test
// binary, a build folder, a tarball) is refused before any prompt.
TEST_F(HelperClient, OnlyTheInstalledCopyIsHandedToPkexec) {
  ::unsetenv("KORVO_ELEVATOR");
  EXPECT_EQ(platform::startAdminHelper(), platform::notInstalledText);
  EXPECT_FALSE(platform::helperUp());
}

// pkexec, a setuid program, is handed a fixed PATH and the client's language,
// no other variable, and no signal the client's thread blocks or ignores.
TEST_F(HelperClient, PkexecGetsNothingOfTheClientsStateButItsLanguage) {
  // Its signals read by the shell itself, before it forks a command (dash
  // blocks every signal while it forks).
  elevator(
      "while read -r key value; do case $key in SigBlk:|SigIgn:) echo $key $value;; esac; "
      "done < /proc/$$/status > " +
      dir.path + "/signals\n" + "tr '\\0' '\\n' < /proc/$$/environ > " + dir.path +
      "/env\nexit 126");
  std::string lang = std::getenv("LANG") ? std::getenv("LANG") : "";
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::setenv("LD_LIBRARY_PATH", dir.path.c_str(), 1);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto oldUsr2 = ::signal(SIGUSR2, SIG_IGN);
  std::string err = platform::startAdminHelper();
  ::signal(SIGUSR2, oldUsr2);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv("LD_LIBRARY_PATH");
  lang.empty() ? ::unsetenv("LANG") : ::setenv("LANG", lang.c_str(), 1);
  EXPECT_TRUE(err.starts_with("pkexec: запрос прав администратора отклонён")) << err;
  EXPECT_EQ(fileText(dir.path + "/env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=ru_RU.UTF-8\n");
  // glibc's posix_spawn leaves its own two signals (32 and 33) ignored, for
  // the new program's C library to take over.
  const unsigned long long glibcOwn = 3ull << 31;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(fileText(dir.path + "/signals").c_str(), "SigBlk: %llx SigIgn: %llx",
                        &blocked, &ignored),
            2);
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~glibcOwn, 0u) << std::hex << ignored;
}

TEST_F(HelperClient, RefusedPromptsAreReportedAsSuch) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 126", "pkexec: запрос прав администратора отклонён"},
      {"exit 127", "pkexec: права администратора не получены"},
      {"exit 1", "pkexec: помощник с правами администратора сразу завершился (код 1)"},
      // A helper that refuses its client says why.
      {R"(printf '\000\000\000\027{"id":1,"error":"nope"}')", "помощник: nope"},
  };
  // Each also with the client's hello held until the elevator has ended.
  for (bool late : {false, true}) {
    for (const auto& [script, want] : cases) {
      elevator(script);
      sendAfterPeerEnds = late;
      std::string err = platform::startAdminHelper();
      sendAfterPeerEnds = false;
      EXPECT_TRUE(err.starts_with(want)) << script << (late ? ", hello late: " : ": ") << err;
      EXPECT_FALSE(platform::helperUp()) << script;
    }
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
