#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "filewrite.h"
#include "linux/process_linux.h"
#include "platform.h"
#include "sha256.h"
#include "test_support.h"
#include "text.h"

namespace {

// Running means present in /proc and not a zombie.
bool alive(long long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Present in /proc at all, zombies included.
bool present(long long pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// The ends the exit watcher is told of while it lives.
struct ToldExits {
  std::mutex m;
  std::map<long long, platform::ProcessExit> told;
  ToldExits() {
    platform::watchProcessExits([this](const platform::Process& p, const platform::ProcessExit& e) {
      std::lock_guard lock(m);
      told[p.id] = e;
    });
  }
  ~ToldExits() { platform::watchProcessExits({}); }
  // The end of p, once told within 5 s.
  bool waitFor(const platform::Process& p, platform::ProcessExit& e) {
    bool came = ::waitFor(
        [&] {
          std::lock_guard lock(m);
          return told.count(p.id) > 0;
        },
        std::chrono::seconds(5));
    std::lock_guard lock(m);
    if (came) e = told[p.id];
    return came;
  }
};

TEST(StartProcess, RunsInItsFolderWithNoInputAndBothStreamsInTheLog) {
  TempDir dir;
  std::string log = dir.path + "/xray.log";
  std::string err;
  auto p = platform::startProcess(
      {"/bin/sh", "-c", "pwd; echo to-stderr >&2; cat; echo \"$1\" done", "sh", "arg one"},
      dir.path, log, err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(err, "");
  // cat returns at once because standard input is the null device.
  ASSERT_TRUE(waitFor([&] { return fileText(log).find("done") != std::string::npos; },
                      std::chrono::seconds(5)));
  EXPECT_EQ(fileText(log), dir.path + "\nto-stderr\narg one done\n");
}

// The child holds standard input, output and error and nothing else, even
// descriptors of the client that are not marked close-on-exec.
TEST(StartProcess, TheChildGetsOnlyTheThreeStandardDescriptors) {
  TempDir dir;
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  int leakedFile = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string log = dir.path + "/xray.log";
  std::string err;
  auto p =
      platform::startProcess({"/bin/sh", "-c", "ls /proc/$$/fd; echo end"}, dir.path, log, err);
  ASSERT_TRUE(p) << err;
  ASSERT_TRUE(waitFor([&] { return fileText(log).find("end") != std::string::npos; },
                      std::chrono::seconds(5)));
  ::close(leaked);
  ::close(leakedFile);
  EXPECT_EQ(fileText(log), "0\n1\n2\nend\n");
}

// With a digest, the program runs only when its content matches, and what
// runs is the file that was checked.
TEST(StartProcess, AVerifiedStartRunsOnlyTheExpectedProgram) {
  TempDir dir;
  std::string program, log = dir.path + "/xray.log";
  ASSERT_TRUE(readFile("/bin/echo", program));
  std::string xray = dir.path + "/xray";
  ASSERT_EQ(writeFile(xray, program, 0755), "");
  std::string digest = sha256Hex(program);
  std::string err;
  auto p = platform::startProcess({xray, "verified"}, dir.path, log, err, digest);
  ASSERT_TRUE(p) << err;
  EXPECT_TRUE(waitFor([&] { return fileText(log) == "verified\n"; }, std::chrono::seconds(5)));

  // A script in its place: refused before anything runs.
  ASSERT_EQ(writeFile(xray, "#!/bin/sh\necho replaced > \"$0.ran\"\n", 0755), "");
  p = platform::startProcess({xray, "x"}, dir.path, log, err, digest);
  EXPECT_FALSE(p);
  EXPECT_EQ(err, xray + " is not the verified core");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fileExists(xray + ".ran"));

  // A link to the right program is not followed either.
  ASSERT_EQ(::unlink(xray.c_str()), 0);
  ASSERT_EQ(::symlink("/bin/echo", xray.c_str()), 0);
  EXPECT_FALSE(platform::startProcess({xray, "x"}, dir.path, log, err, digest));
}

// The verified bytes run from a sealed copy in memory: rewriting the file in
// place after the check changes nothing of what runs, and the copy itself
// cannot be written.
TEST(StartProcess, AVerifiedStartRunsFromASealedCopyOfTheCheckedBytes) {
  TempDir dir;
  std::string program, xray = dir.path + "/xray";
  ASSERT_TRUE(readFile("/bin/sleep", program));
  ASSERT_EQ(writeFile(xray, program, 0755), "");
  std::string err;
  auto p = platform::startProcess({xray, "60"}, dir.path, "", err, sha256Hex(program));
  ASSERT_TRUE(p) << err;
  {
    std::ofstream rewrite(xray, std::ios::binary | std::ios::trunc);
    rewrite << "#!/bin/sh\necho swapped\n";
  }
  std::string exe = "/proc/" + std::to_string(p->id) + "/exe", running;
  EXPECT_EQ(std::filesystem::read_symlink(exe).string().rfind("/memfd:xray", 0), 0u);
  ASSERT_TRUE(readFile(exe, running));
  EXPECT_EQ(sha256Hex(running), sha256Hex(program));
  EXPECT_LT(::open(exe.c_str(), O_WRONLY | O_CLOEXEC), 0);
  platform::killProcess(*p);
}

// The client catches signals (the window's stop request) and the start blocks
// them around its clone; the core still starts with none blocked or caught.
TEST(StartProcess, TheChildStartsWithNoSignalBlockedOrCaught) {
  TempDir dir;
  std::string log = dir.path + "/xray.log";
  struct sigaction handler {
  }, old{};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGHUP, &handler, &old), 0);
  std::string err;
  auto p = platform::startProcess({"/bin/cat", "/proc/self/status"}, dir.path, log, err);
  sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(p) << err;
  ASSERT_TRUE(waitFor([&] { return fileText(log).find("SigCgt:") != std::string::npos; },
                      std::chrono::seconds(5)));
  std::string status = fileText(log);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigCgt:\t0000000000000000\n"), std::string::npos) << status;
}

// The child resets its signals in memory it shares with the client; the
// client's own handlers stay in force (also under a sanitizer that keeps a
// table of them).
TEST(StartProcess, TheClientKeepsItsSignalHandlers) {
  static volatile sig_atomic_t caught = 0;
  struct sigaction handler {
  }, old{};
  handler.sa_handler = [](int) { caught = 1; };
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
  TempDir dir;
  std::string err;
  auto p = platform::startProcess({"/bin/true"}, dir.path, "", err);
  ASSERT_TRUE(p) << err;
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(caught, 1);
}

TEST(StartProcess, WithoutALogTheOutputGoesNowhere) {
  TempDir dir;
  std::string err;
  auto p = platform::startProcess({"/bin/echo", "hello"}, dir.path, "", err);
  ASSERT_TRUE(p) << err;
  EXPECT_TRUE(waitFor([&] { return !present(p->id); }, std::chrono::seconds(5)));
}

TEST(StartProcess, AMissingProgramIsTheStartsError) {
  TempDir dir;
  std::string err;
  auto p = platform::startProcess({dir.path + "/xray", "run"}, dir.path, "", err);
  EXPECT_FALSE(p);
  EXPECT_EQ(err, "fork/exec " + dir.path + "/xray: No such file or directory");
}

TEST(StartProcess, AChildThatEndsIsReapedAndKillEndsOneThatRuns) {
  TempDir dir;
  std::string err;
  auto quick = platform::startProcess({"/bin/true"}, dir.path, "", err);
  ASSERT_TRUE(quick) << err;
  EXPECT_TRUE(waitFor([&] { return !present(quick->id); }, std::chrono::seconds(5)))
      << "left a zombie";
  EXPECT_FALSE(platform::processRunning(*quick));

  auto slow = platform::startProcess({"/bin/sleep", "60"}, dir.path, "", err);
  ASSERT_TRUE(slow) << err;
  EXPECT_TRUE(alive(slow->id));
  EXPECT_TRUE(platform::processRunning(*slow));
  platform::killProcess(*slow);
  EXPECT_TRUE(waitFor([&] { return !platform::processRunning(*slow); }, std::chrono::seconds(5)));
  EXPECT_TRUE(waitFor([&] { return !present(slow->id); }, std::chrono::seconds(5)));
  platform::killProcess(*slow);  // already gone: nothing happens
}

// The parent-death signal follows the thread that forked; a request's thread
// ending must not take the core with it.
// Every end is told once, with how it ended and the last whole lines of the
// output, read from the file the child was given even when another file now
// sits at its name.
TEST(StartProcess, EachEndIsToldWithItsCauseAndTheOutputsEnd) {
  ToldExits told;
  TempDir dir;
  std::string line(99, 'x');  // 100 bytes with its line feed
  struct Case {
    std::string script;
    bool kill;
    std::string how;
    std::string output;
  } cases[] = {
      {"echo one; echo two; exit 3", false, "код 3", "one\ntwo\n"},
      {"echo waiting; exec sleep 30", true, "сигнал 9 (SIGKILL)", "waiting\n"},
      {"for i in $(seq 30); do echo " + line + "; done; echo last", false, "код 0",
       [&] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += line + "\n";
         return s + "last\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::string log = dir.path + "/xray.log";
    std::string err;
    auto p = platform::startProcess({"/bin/sh", "-c", c.script}, dir.path, log, err);
    ASSERT_TRUE(p) << err;
    ASSERT_TRUE(waitFor([&] { return !fileText(log).empty(); }, std::chrono::seconds(5)));
    std::remove(log.c_str());
    ASSERT_EQ(::symlink("/etc/passwd", log.c_str()), 0);
    if (c.kill) platform::killProcess(*p);
    platform::ProcessExit e;
    ASSERT_TRUE(told.waitFor(*p, e));
    EXPECT_EQ(e.how, c.how);
    EXPECT_EQ(e.output, c.output);
    EXPECT_LE(e.output.size(), 2048u);
    std::remove(log.c_str());
  }
}

// A sealed program's output handed over as a descriptor: its end is read
// through that descriptor when it was opened for reading, and never by
// opening the file again when it was opened only for writing (root's helper
// would read what the user who handed it over may not).
TEST(StartSealedProgram, TheOutputsEndIsReadOnlyThroughAReadableDescriptor) {
  ToldExits told;
  std::string shell;
  ASSERT_TRUE(readFile("/bin/sh", shell));
  TempDir dir;
  for (int access : {O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(access == O_WRONLY ? "write only" : "read and write");
    std::string log = dir.path + "/out";
    int fd = ::open(log.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string err;
    auto p = platform::startSealedProgram(shell, {"sh", "-c", "echo said"}, dir.path, fd, {}, err);
    ::close(fd);
    ASSERT_TRUE(p) << err;
    platform::ProcessExit e;
    ASSERT_TRUE(told.waitFor(*p, e));
    EXPECT_EQ(e.output, access == O_RDWR ? "said\n" : "");
    EXPECT_EQ(fileText(log), "said\n");
  }
}

TEST(StartProcess, OutlivesTheThreadThatStartedIt) {
  TempDir dir;
  std::optional<platform::Process> p;
  std::thread([&] {
    std::string err;
    p = platform::startProcess({"/bin/sleep", "60"}, dir.path, "", err);
  }).join();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alive(p->id));
  platform::killProcess(*p);
}

// Run by DiesWithAClientKilledBySigkill in a process of its own: starts a
// core, reports its pid, and waits to be killed.
TEST(StartProcess, HelperStartsACoreAndWaits) {
  const char* report = std::getenv("KORVO_CORE_HELPER_REPORT");
  if (!report) GTEST_SKIP() << "only run as the helper of another test";
  std::string err;
  auto p = platform::startProcess({"/bin/sleep", "60"}, "/", "", err);
  std::ofstream(report) << (p ? p->id : 0) << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(StartProcess, DiesWithAClientKilledBySigkill) {
  TempDir dir;
  std::string report = dir.path + "/pid";
  pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    setenv("KORVO_CORE_HELPER_REPORT", report.c_str(), 1);
    dup2(open("/dev/null", O_WRONLY), 1);
    execl("/proc/self/exe", "korvo_linux_tests",
          "--gtest_filter=StartProcess.HelperStartsACoreAndWaits", static_cast<char*>(nullptr));
    _exit(127);
  }
  long long core = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        std::ifstream in(report);
        return static_cast<bool>(in >> core);
      },
      std::chrono::seconds(10)));
  ASSERT_GT(core, 0);
  EXPECT_TRUE(alive(core));
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  EXPECT_TRUE(waitFor([&] { return !alive(core); }, std::chrono::seconds(5)));
  kill(static_cast<pid_t>(core), SIGKILL);  // in case the check above failed
}

// A copy of the shell under the core's name, so the process runs that file.
std::string shellAsCore(const std::string& folder) {
  std::string shell;
  EXPECT_TRUE(readFile("/bin/sh", shell));
  std::string path = folder + "/xray";
  EXPECT_EQ(writeFile(path, shell, 0755), "");
  return path;
}

// killCoreProcesses may end processes of the whole machine, so it runs only
// in a process namespace of its own (tests/e2e/connect.cmake starts it so).
TEST(KillCoreProcesses, EndsTheDataFoldersCoreWithItsChildrenAndNothingElse) {
  if (!std::getenv("KORVO_PRIVATE_PIDS")) GTEST_SKIP() << "needs a private process namespace";
  TempDir dir, elsewhere;
  std::string xray = shellAsCore(dir.path);
  std::string err;
  auto core = platform::startProcess(
      {xray, "-c", "/bin/sleep 61 & echo $! > \"$0\"; wait", dir.path + "/child"}, dir.path, "",
      err);
  ASSERT_TRUE(core) << err;
  auto bystander = platform::startProcess({"/bin/sleep", "62"}, dir.path, "", err);
  ASSERT_TRUE(bystander) << err;
  // Another program of the same name, from another folder.
  auto namesake = platform::startProcess({shellAsCore(elsewhere.path), "-c", "sleep 63"},
                                         elsewhere.path, "", err);
  ASSERT_TRUE(namesake) << err;
  long long child = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        std::ifstream in(dir.path + "/child");
        return static_cast<bool>(in >> child);
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(fileText("/proc/" + std::to_string(core->id) + "/comm"), "xray\n");

  platform::killCoreProcesses(xray);
  EXPECT_TRUE(waitFor([&] { return !alive(core->id) && !alive(child); }, std::chrono::seconds(5)));
  EXPECT_TRUE(alive(bystander->id));
  EXPECT_TRUE(alive(namesake->id));
  platform::killProcess(*bystander);
  platform::killProcess(*namesake);
  platform::killCoreProcesses(xray);  // none left: nothing happens
}

// What stands at the core's path decides what dies; the program running
// elsewhere is another user's and must live through every case but the last.
TEST(KillCoreProcesses, OnlyTheVerifiedCoreFileItselfIsMatched) {
  if (!std::getenv("KORVO_PRIVATE_PIDS")) GTEST_SKIP() << "needs a private process namespace";
  struct Case {
    const char* name;
    std::function<void(const std::string& xray, const std::string& program)> plant;
    bool withDigest;
    bool killed;
  };
  auto link = [](const std::string& xray, const std::string& program) {
    ASSERT_EQ(::symlink(program.c_str(), xray.c_str()), 0);
  };
  auto hardLink = [](const std::string& xray, const std::string& program) {
    ASSERT_EQ(::link(program.c_str(), xray.c_str()), 0);
  };
  auto folder = [](const std::string& xray, const std::string&) {
    ASSERT_EQ(::mkdir(xray.c_str(), 0755), 0);
  };
  const Case cases[] = {
      {"a link to the program", link, false, false},
      {"a folder", folder, false, false},
      {"the program itself, without the verified bytes", hardLink, true, false},
      {"the program itself, no digest asked", hardLink, false, true},
  };
  std::string shell;
  ASSERT_TRUE(readFile("/bin/sh", shell));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    std::string program = shellAsCore(elsewhere.path), xray = dir.path + "/xray";
    std::string err;
    auto victim = platform::startProcess({program, "-c", "sleep 64"}, elsewhere.path, "", err);
    ASSERT_TRUE(victim) << err;
    c.plant(xray, program);
    platform::killCoreProcesses(xray, c.withDigest ? sha256Hex(shell + "x") : "");
    if (c.killed) {
      EXPECT_TRUE(waitFor([&] { return !alive(victim->id); }, std::chrono::seconds(5)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(alive(victim->id));
    }
    platform::killProcess(*victim);
  }
}

}  // namespace
