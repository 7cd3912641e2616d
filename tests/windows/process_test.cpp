// The core's process layer: start into the job, log, kill, stray-core kill.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "child_windows.h"
#include "platform.h"
#include "sha256.h"
#include "wide_windows.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool running(long long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// A process this test started, ended and waited for when the test ends,
// however it ends. The handle is taken at once, so the id cannot pass to
// another program meanwhile.
class Started {
 public:
  explicit Started(long long pid)
      : pid_(pid),
        handle_(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {}
  ~Started() {
    if (!handle_) return;
    TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 10000);
    CloseHandle(handle_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  long long id() const { return pid_; }

 private:
  long long pid_;
  HANDLE handle_;
};

// A sleeping copy of this program that the client's core job knows nothing of.
long long startOutsideTheJob() {
  std::wstring cmd = L"\"" + platform::widen(selfPath()) + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

bool waitGone(long long pid) {
  return waitFor([&] { return !running(pid); });
}

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("korvo-seam-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(StartProcess, LogGetsBothStreamsAndKillEndsIt) {
  Scratch s;
  std::string log = utf8Path(s.dir / "child.log");
  std::string err;
  auto p = platform::startProcess({selfPath(), "--sleep"}, utf8Path(s.dir), log, err);
  ASSERT_TRUE(p) << err;
  Started child(p->id);
  EXPECT_TRUE(running(p->id));
  EXPECT_TRUE(platform::processRunning(*p));
  EXPECT_TRUE(waitFor([&] { return slurp(log) == "started\non stderr\n"; })) << slurp(log);

  platform::killProcess(*p);
  EXPECT_TRUE(waitGone(p->id));
  EXPECT_TRUE(waitFor([&] { return !platform::processRunning(*p); }));

  // A process the client did not start is neither running nor killed by it,
  // as an ended core's id may be another program's by now.
  platform::Process stranger{startOutsideTheJob()};
  ASSERT_NE(stranger.id, 0);
  Started strangerEnds(stranger.id);
  EXPECT_FALSE(platform::processRunning(stranger));
  platform::killProcess(stranger);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running(stranger.id));
  platform::killProcess(*p);  // already gone: nothing happens
}

// The core dies with the process that started it, however that one ends.
TEST(StartProcess, ChildDiesWithItsStarter) {
  auto r = platform::runHidden({selfPath(), "--start-sleeper"}, true);
  ASSERT_EQ(r.error, "");
  Started sleeper(std::stoll(r.output));
  EXPECT_TRUE(waitGone(sleeper.id())) << "process " << sleeper.id() << " outlived its starter";
}

TEST(StartProcess, WithoutLogAndFailures) {
  std::string err;
  auto p = platform::startProcess({selfPath(), "--exit", "0"}, "", "", err);
  ASSERT_TRUE(p) << err;
  Started child(p->id);
  EXPECT_TRUE(waitGone(p->id));

  err.clear();
  EXPECT_FALSE(platform::startProcess({"C:\\no\\such\\core.exe", "run"}, "", "", err));
  EXPECT_EQ(err.rfind("exec: C:\\no\\such\\core.exe: ", 0), 0u) << err;
  err.clear();
  EXPECT_FALSE(platform::startProcess({}, "", "", err));
  EXPECT_NE(err, "");
}

// Only the given core file's processes go; a program of the same name
// elsewhere stays.
TEST(KillCoreProcesses, EndsTheGivenCoreOnly) {
  Scratch s;
  fs::create_directories(s.dir / "data");
  fs::create_directories(s.dir / "other");
  fs::path ours = s.dir / "data" / "xray.exe";
  fs::path theirs = s.dir / "other" / "xray.exe";
  fs::copy_file(fs::path(platform::widen(selfPath())), ours);
  fs::copy_file(fs::path(platform::widen(selfPath())), theirs);
  std::string err;
  auto core = platform::startProcess({utf8Path(ours), "--sleep"}, "", "", err);
  ASSERT_TRUE(core) << err;
  Started coreEnds(core->id);
  auto other = platform::startProcess({utf8Path(theirs), "--sleep"}, "", "", err);
  ASSERT_TRUE(other) << err;
  Started otherEnds(other->id);

  // The path as the client forms it: "/" separators, differing case.
  std::string given = utf8Path(s.dir) + "/DATA/xray.exe";
  platform::killCoreProcesses(given);
  EXPECT_TRUE(waitGone(core->id));
  EXPECT_TRUE(running(other->id));

  platform::killProcess(*other);
  EXPECT_TRUE(waitGone(other->id));
}

// The checked start runs only the file with the expected content.
TEST(StartProcess, ChecksTheProgramsDigest) {
  Scratch s;
  std::string self = selfPath(), content;
  {
    std::ifstream in(fs::path(platform::widen(self)), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string err;
  // As administrator only the administrators' own copy may run.
  if (platform::isElevated()) {
    std::string folder = platform::writeAdminFiles({{"checked-child.exe", content}}, err);
    ASSERT_FALSE(folder.empty()) << err;
    EXPECT_FALSE(platform::startProcess({self, "--exit", "0"}, "", "", err, sha256Hex(content)));
    EXPECT_NE(err.find("not in the administrators' folder"), std::string::npos) << err;
    self = folder + "\\checked-child.exe";
  }
  auto p = platform::startProcess({self, "--exit", "0"}, "", "", err, sha256Hex(content));
  ASSERT_TRUE(p) << err;
  Started child(p->id);
  EXPECT_TRUE(waitGone(p->id));
  EXPECT_FALSE(platform::startProcess({self, "--exit", "0"}, "", "", err, sha256Hex("other")));
  EXPECT_NE(err.find("not the verified core"), std::string::npos) << err;
}
