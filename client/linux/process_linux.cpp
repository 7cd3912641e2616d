// Child programs on Linux: the core as a child that dies with the client.
#include "process_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../filewrite.h"
#include "../platform.h"
#include "../sha256.h"
#include "fd_linux.h"
#include "helper_client_linux.h"

namespace platform {

namespace {

// Every descriptor above standard error is closed at the exec, so the child
// keeps none of the client's files and sockets (the API's connections among
// them). Marking instead of closing keeps the error pipe and the program's
// own descriptor usable up to the exec.
void closeAllAtExec(int fdLimit) {
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < fdLimit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

struct ChildSetup {
  char* const* argv;
  char* const* envp;
  const char* dir;
  int in, out;
  int program;  // a verified descriptor of argv[0] to execute, or -1
  int fdLimit;
  pid_t parent;
  int errPipe;
  sigset_t mask;  // the parent thread's own signal mask
};

// A signal's disposition as the kernel's rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child until exec: it shares the parent's memory (the parent thread waits
// meanwhile), so only plain system calls, and no sanitizer bookkeeping.
__attribute__((no_sanitize_address)) [[noreturn]] void execChild(const ChildSetup& c) {
  // The parent's handlers must not run here: every caught signal goes back to
  // its default before the parent's mask is restored. Straight to the kernel,
  // as a sanitizer's wrapper of sigaction would record the change in memory
  // this child shares with the client.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    KernelSigaction old{};
    if (sig != SIGKILL && sig != SIGSTOP &&
        syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(uint64_t)) == 0 &&
        old.handler != SIG_IGN && old.handler != SIG_DFL)
      syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c.mask, nullptr, sizeof(uint64_t));
  // The core must never outlive the client, even one killed by SIGKILL.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != c.parent) _exit(127);
  bool ready = dup2(c.in, 0) >= 0 && dup2(c.out, 1) >= 0 && dup2(c.out, 2) >= 0 &&
               (c.dir[0] == '\0' || chdir(c.dir) == 0);
  if (ready) closeAllAtExec(c.fdLimit);
  if (ready && c.program >= 0) fexecve(c.program, c.argv, c.envp);
  if (ready && c.program < 0) execve(c.argv[0], c.argv, c.envp);
  int e = errno;
  ssize_t n = write(c.errPipe, &e, sizeof e);
  (void)n;
  _exit(127);
}

__attribute__((no_sanitize_address)) int childEntry(void* setup) {
  execChild(*static_cast<const ChildSetup*>(setup));
}

// Starts the child without copying the parent's address space: a client with a
// web view maps a great deal, and a fork would copy all its page tables before
// the core could even start. Signals stay blocked across the clone.
pid_t cloneChild(ChildSetup& setup) {
  std::vector<char> stack(64 * 1024);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &setup.mask);
  pid_t pid =
      clone(childEntry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
  errno = e;
  return pid;
}

// Children not yet reaped. A pid leaves this set only while liveMu is held and
// right before it is reaped, so a kill never reaches a recycled pid. Never
// destroyed: a reaper thread may still be waiting while the process exits.
std::mutex& liveMu = *new std::mutex;
std::set<pid_t>& live = *new std::set<pid_t>;

struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  int in = -1;
  int out = -1;
  int program = -1;
};

// Forks and execs; the pid, or -1 with err set when the program could not start.
pid_t spawn(const Spawn& s, std::string& err) {
  int pipeFds[2];
  struct rlimit files {};
  int fdLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                    ? static_cast<int>(files.rlim_cur)
                    : 65536;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    err = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};
  std::vector<char*> args;
  for (const auto& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : s.env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  ChildSetup setup{args.data(), envp.data(), s.dir.c_str(), s.in,        s.out,
                   s.program,   fdLimit,     getpid(),      writeEnd.fd, {}};
  pid_t pid = cloneChild(setup);
  if (pid < 0) {
    err = std::string("clone: ") + std::strerror(errno);
    return -1;
  }
  close(writeEnd.fd);
  writeEnd.fd = -1;
  int childErr = 0;
  ssize_t n;
  while ((n = read(readEnd.fd, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    waitpid(pid, &status, 0);
    err = "fork/exec " + s.argv[0] + ": " + std::strerror(childErr);
    return -1;
  }
  return pid;
}

// Reads the whole file behind fd when it is a regular file whose SHA-256 is
// wantSha256; false otherwise.
bool readVerified(int fd, const std::string& wantSha256, std::string& content) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[1 << 16];
  ssize_t n = 0;
  content.clear();
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.append(buf, static_cast<size_t>(n));
  }
  return sha256Hex(content) == wantSha256;
}

// A sealed in-memory copy of bytes with the permission bits of the file they
// came from (a core that may not be run stays so): once sealed, no one can
// change it, so what runs from it is exactly what was checked.
int sealedCopy(const std::string& bytes, mode_t mode, std::string& err) {
  Fd fd{memfd_create("xray", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  std::string_view left(bytes);
  while (fd.fd >= 0 && !left.empty()) {
    ssize_t n = write(fd.fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  const int seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (fd.fd < 0 || !left.empty() || fchmod(fd.fd, mode & 0755) != 0 ||
      fcntl(fd.fd, F_ADD_SEALS, seals) != 0) {
    err = std::string("copy the core to memory: ") + std::strerror(errno);
    return -1;
  }
  int sealed = fd.fd;
  fd.fd = -1;
  return sealed;
}

// Opens the program once, without following a link, checks its content
// against the digest and returns a sealed copy of those very bytes for the
// exec: the file can be rewritten or swapped meanwhile, what runs is what was
// checked. -1 with err set on a mismatch.
int openVerified(const std::string& path, const std::string& wantSha256, std::string& err) {
  Fd fd{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return -1;
  }
  std::string content;
  struct stat st;
  if (!readVerified(fd.fd, wantSha256, content) || fstat(fd.fd, &st) != 0) {
    err = path + " is not the verified core";
    return -1;
  }
  return sealedCopy(content, st.st_mode, err);
}

// This process's environment with the entries of extra set over it.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> vars;
  auto nameOf = [](const std::string& v) { return v.substr(0, v.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return nameOf(x) == nameOf(v); });
    if (!replaced) vars.push_back(std::move(v));
  }
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

std::mutex& watcherMu = *new std::mutex;
ExitWatcher& watcher = *new ExitWatcher;

std::string exitHow(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "код " + std::to_string(info.si_status);
  const char* name = sigabbrev_np(info.si_status);
  return "сигнал " + std::to_string(info.si_status) +
         (name ? " (SIG" + std::string(name) + ")" : "");
}

constexpr off_t outputTailBytes = 2048;

// The end of the child's output, read through the descriptor opened with it,
// so whatever now sits at its name is never read. A cut first line is dropped.
std::string outputTail(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return {};
  off_t from = st.st_size > outputTailBytes ? st.st_size - outputTailBytes : 0;
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = pread(fd, tail.data(), tail.size(), from);
  tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from > 0)
    tail.erase(0, tail.find('\n') == std::string::npos ? tail.size() : tail.find('\n') + 1);
  return tail;
}

void tellExit(pid_t pid, const siginfo_t& info, int output) {
  tellProcessExit(Process{pid}, {exitHow(info), outputTail(output)});
}

// Waits for the child and tells the watcher while its id is still held.
void reap(pid_t pid, int output) {
  Fd outputFd{output};
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  tellExit(pid, info, outputFd.fd);
  std::lock_guard lock(liveMu);
  live.erase(pid);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

namespace {

// Starts the child on a thread of its own and waits for the start; the
// thread then reaps it. The parent-death signal follows the thread that
// forked, not the process, so that thread lives exactly as long as the child.
std::optional<Process> launch(Spawn s, int outputReader, std::string& err) {
  std::promise<std::pair<pid_t, std::string>> started;
  auto result = started.get_future();
  std::thread([s = std::move(s), outputReader, started = std::move(started)]() mutable {
    std::string spawnErr;
    pid_t pid;
    {
      std::lock_guard lock(liveMu);
      pid = spawn(s, spawnErr);
      if (pid > 0) live.insert(pid);
    }
    started.set_value({pid, spawnErr});
    if (pid > 0) reap(pid, outputReader);
    if (pid <= 0 && outputReader >= 0) close(outputReader);
  }).detach();
  auto [pid, spawnErr] = result.get();
  if (pid <= 0) {
    err = spawnErr;
    return std::nullopt;
  }
  return Process{pid};
}

// The output's own descriptor again, for reading its end once the child
// exits; -1 when it was not opened for reading. Never a new open of the file
// (/proc/self/fd included): root's helper would read a file that the user who
// handed it over for writing may not.
int readableCopy(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return -1;
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string& dir,
                                    const std::string& logPath, std::string& err,
                                    const std::string& wantSha256,
                                    const std::vector<std::string>& env) {
  if (argv.empty()) {
    err = "no program";
    return std::nullopt;
  }
  Fd program;
  if (!wantSha256.empty()) {
    program.fd = openVerified(argv[0], wantSha256, err);
    if (program.fd < 0) return std::nullopt;
  }
  Fd in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  OutputFile log;
  Fd out;
  if (!logPath.empty() && openOutputFile(logPath, 0600, log).empty()) {
    out.fd = static_cast<int>(log.handle);
    log.handle = -1;
  }
  if (out.fd < 0) out.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in.fd < 0 || out.fd < 0) {
    err = std::string("open: ") + std::strerror(errno);
    return std::nullopt;
  }
  return launch(Spawn{argv, childEnvironment(env), dir, in.fd, out.fd, program.fd},
                readableCopy(out.fd), err);
}

std::optional<Process> startSealedProgram(const std::string& bytes,
                                          const std::vector<std::string>& argv,
                                          const std::string& dir, int out,
                                          const std::vector<std::string>& env, std::string& err) {
  Fd program{sealedCopy(bytes, 0755, err)};
  Fd in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (program.fd < 0) return std::nullopt;
  if (in.fd < 0) {
    err = std::string("open: ") + std::strerror(errno);
    return std::nullopt;
  }
  return launch(Spawn{argv, childEnvironment(env), dir, in.fd, out, program.fd}, readableCopy(out),
                err);
}

void tellProcessExit(const Process& p, const ProcessExit& e) {
  ExitWatcher w;
  {
    std::lock_guard lock(watcherMu);
    w = watcher;
  }
  if (w) w(p, e);
}

void watchProcessExits(ExitWatcher w) {
  std::lock_guard lock(watcherMu);
  watcher = std::move(w);
}

void killProcess(const Process& p) {
  if (p.byHelper) return stopHelperCore(p);
  std::lock_guard lock(liveMu);
  if (live.count(static_cast<pid_t>(p.id))) kill(static_cast<pid_t>(p.id), SIGKILL);
}

bool processRunning(const Process& p) {
  if (p.byHelper) return helperCoreRunning(p);
  auto pid = static_cast<pid_t>(p.id);
  std::lock_guard lock(liveMu);
  if (!live.count(pid)) return false;
  // Ended but not yet reaped: asked without reaping, the reaper's job.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

namespace {

// A file as the kernel knows it: device and inode.
using FileId = std::pair<dev_t, ino_t>;

pid_t parentOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    pid_t parent = 0;
    if (fields >> key >> parent && key == "PPid:") return parent;
  }
  return 0;
}

// The device and inode of the file a process runs, asked of the file itself
// through /proc/PID/exe (a file replaced or removed since still answers);
// nullopt when the process is gone or not ours to look at.
std::optional<FileId> executableOf(const std::string& pid) {
  struct stat st;
  if (stat(("/proc/" + pid + "/exe").c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

struct ProcInfo {
  pid_t parent = 0;
  std::optional<FileId> exe;
};

std::map<pid_t, ProcInfo> listProcesses() {
  std::map<pid_t, ProcInfo> all;
  DIR* d = opendir("/proc");
  if (!d) return all;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    all[static_cast<pid_t>(pid)] = {parentOf(e->d_name), executableOf(e->d_name)};
  }
  closedir(d);
  return all;
}

// The core file at corePath, opened without following a link: a regular
// file, and with wantSha256 one holding the verified bytes; nullopt otherwise.
std::optional<FileId> coreFileAt(const std::string& corePath, const std::string& wantSha256) {
  Fd fd{open(corePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  if (!wantSha256.empty() && !readVerified(fd.fd, wantSha256, content)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

constexpr auto strayWait = std::chrono::milliseconds(400);

void killCoreProcesses(const std::string& corePath, const std::string& wantSha256) {
  auto core = coreFileAt(corePath, wantSha256);
  if (!core) return;
  auto all = listProcesses();
  std::set<pid_t> doomed;
  for (const auto& [pid, info] : all) {
    if (info.exe == core && pid != getpid()) doomed.insert(pid);
  }
  // The children of each, down the tree, as /T does.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (doomed.count(info.parent) && pid != getpid() && doomed.insert(pid).second) grew = true;
    }
  }
  // Each through a descriptor of the process itself, so a pid that has passed
  // to another process meanwhile is never signalled; then only the ended
  // ones are waited for, until they are gone or the limit.
  std::vector<pollfd> ended;
  for (pid_t pid : doomed) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
      ended.push_back({fd, POLLIN, 0});
    } else {
      close(fd);
    }
  }
  auto end = std::chrono::steady_clock::now() + strayWait;
  for (auto& p : ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() > 0) poll(&p, 1, static_cast<int>(left.count()));
    close(p.fd);
  }
}

}  // namespace platform
