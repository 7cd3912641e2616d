#include "fake_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <mutex>
#include <set>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex processMu;
std::deque<fake::StartResult> scripted;
std::set<long long> realChildren;
long long nextFakeId = 100000;

long long spawnReal(const std::vector<std::string>& argv, const std::string& logPath,
                    std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_APPEND | O_CREAT, 0666);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err = "spawn " + argv[0] + " failed";
    return 0;
  }
  return pid;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

namespace fake {

void scriptStarts(std::vector<StartResult> results) {
  std::lock_guard lock(processMu);
  scripted.assign(results.begin(), results.end());
}

void stopRealChildren() {
  std::set<long long> children;
  {
    std::lock_guard lock(processMu);
    children.swap(realChildren);
  }
  for (long long pid : children) {
    kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
}

bool childAlive(long long id) {
  std::lock_guard lock(processMu);
  if (!realChildren.count(id)) return false;
  return waitpid(static_cast<pid_t>(id), nullptr, WNOHANG) == 0;
}

}  // namespace fake

namespace platform {

std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string&,
                                    const std::string& logPath, std::string& err,
                                    const std::string& wantSha256) {
  fake::record("start " + joined(argv) + " log=" + logPath +
               (wantSha256.empty() ? "" : " sha256=" + wantSha256));
  std::lock_guard lock(processMu);
  fake::StartResult next;
  if (!scripted.empty()) {
    next = scripted.front();
    scripted.pop_front();
  }
  if (!next.error.empty()) {
    err = next.error;
    return std::nullopt;
  }
  if (next.runInstead.empty()) return Process{nextFakeId++};
  long long pid = spawnReal(next.runInstead, logPath, err);
  if (pid == 0) return std::nullopt;
  realChildren.insert(pid);
  return Process{pid};
}

void killProcess(const Process& p) {
  fake::record("kill " + std::to_string(p.id));
  std::lock_guard lock(processMu);
  if (realChildren.count(p.id)) kill(static_cast<pid_t>(p.id), SIGKILL);
}

void killCoreProcesses(const std::string&) {
  fake::record("kill cores");
}

}  // namespace platform
