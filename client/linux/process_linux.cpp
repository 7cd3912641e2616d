// Child programs on Linux: the core as a child that dies with the client.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../platform.h"

namespace platform {

namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(char* const* argv, const char* dir, int out, int in, pid_t parent,
                            int errPipe) {
  // The core must never outlive the client, even one killed by SIGKILL.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  bool ready = dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(out, 2) >= 0 &&
               (dir[0] == '\0' || chdir(dir) == 0);
  if (ready) execv(argv[0], argv);
  int e = errno;
  ssize_t n = write(errPipe, &e, sizeof e);
  (void)n;
  _exit(127);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Children not yet reaped. A pid leaves this set only while liveMu is held and
// right before it is reaped, so a kill never reaches a recycled pid. Never
// destroyed: a reaper thread may still be waiting while the process exits.
std::mutex& liveMu = *new std::mutex;
std::set<pid_t>& live = *new std::set<pid_t>;

struct Spawn {
  std::vector<std::string> argv;
  std::string dir;
  int in = -1;
  int out = -1;
};

// Forks and execs; the pid, or -1 with err set when the program could not start.
pid_t spawn(const Spawn& s, std::string& err) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    err = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};
  std::vector<char*> args;
  for (const auto& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    err = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) execChild(args.data(), s.dir.c_str(), s.out, s.in, parent, writeEnd.fd);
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

void reap(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(liveMu);
  live.erase(pid);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string& dir,
                                    const std::string& logPath, std::string& err) {
  if (argv.empty()) {
    err = "no program";
    return std::nullopt;
  }
  Fd in{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  Fd out{logPath.empty() ? -1
                         : open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (out.fd < 0) out.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in.fd < 0 || out.fd < 0) {
    err = std::string("open: ") + std::strerror(errno);
    return std::nullopt;
  }
  // The parent-death signal follows the thread that forked, not the process,
  // so the fork happens on a thread that lives exactly as long as the child.
  std::promise<std::pair<pid_t, std::string>> started;
  auto result = started.get_future();
  std::thread([s = Spawn{argv, dir, in.fd, out.fd}, started = std::move(started)]() mutable {
    std::string spawnErr;
    pid_t pid;
    {
      std::lock_guard lock(liveMu);
      pid = spawn(s, spawnErr);
      if (pid > 0) live.insert(pid);
    }
    started.set_value({pid, spawnErr});
    if (pid > 0) reap(pid);
  }).detach();
  auto [pid, spawnErr] = result.get();
  if (pid <= 0) {
    err = spawnErr;
    return std::nullopt;
  }
  return Process{pid};
}

void killProcess(const Process& p) {
  std::lock_guard lock(liveMu);
  if (live.count(static_cast<pid_t>(p.id))) kill(static_cast<pid_t>(p.id), SIGKILL);
}

namespace {

// The first line of /proc/<pid>/<name>.
std::string procLine(const std::string& pid, const char* name) {
  std::ifstream in("/proc/" + pid + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

struct ProcInfo {
  pid_t parent = 0;
  uid_t uid = static_cast<uid_t>(-1);
  std::string comm;
};

ProcInfo readProc(const std::string& pid) {
  ProcInfo info;
  info.comm = procLine(pid, "comm");
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "PPid:") fields >> info.parent;
    if (key == "Uid:") {
      uid_t real;
      fields >> real >> info.uid;  // the effective id decides who may signal it
    }
  }
  return info;
}

std::map<pid_t, ProcInfo> listProcesses() {
  std::map<pid_t, ProcInfo> all;
  DIR* d = opendir("/proc");
  if (!d) return all;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcInfo info = readProc(e->d_name);
    if (!info.comm.empty()) all[static_cast<pid_t>(pid)] = info;
  }
  closedir(d);
  return all;
}

}  // namespace

void killCoreProcesses() {
  auto all = listProcesses();
  uid_t me = geteuid();
  std::set<pid_t> doomed;
  for (const auto& [pid, info] : all) {
    if (info.comm == "xray" && info.uid == me && pid != getpid()) doomed.insert(pid);
  }
  // The children of each, down the tree, as /T does.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (doomed.count(info.parent) && pid != getpid() && doomed.insert(pid).second) grew = true;
    }
  }
  for (pid_t pid : doomed) kill(pid, SIGKILL);
}

}  // namespace platform
