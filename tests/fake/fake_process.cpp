#include "fake_process.h"

#include <deque>
#include <mutex>
#include <set>

#include "fake_platform.h"
#include "filewrite.h"
#include "platform.h"
#include "real_child.h"

namespace {

std::mutex processMu;
std::deque<fake::StartResult> scripted;
std::set<long long> realChildren;
std::set<long long> endedChildren;  // stopped stand-ins, no longer running
std::set<uint16_t> takenPorts;      // held by another program
// Above every real process id, so a fake core never shares one with a stand-in.
long long nextFakeId = 1LL << 32;
platform::ExitWatcher watcher;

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

void setPortsTaken(std::set<uint16_t> ports) {
  std::lock_guard lock(processMu);
  takenPorts = std::move(ports);
}

void stopRealChildren() {
  std::set<long long> children;
  {
    std::lock_guard lock(processMu);
    children.swap(realChildren);
    endedChildren.insert(children.begin(), children.end());
  }
  for (long long pid : children) {
    real::kill(pid);
    real::reap(pid);
  }
}

void endChild(long long id, const std::string& how, const std::string& output) {
  platform::ExitWatcher w;
  bool real = false;
  {
    std::lock_guard lock(processMu);
    endedChildren.insert(id);
    real = realChildren.erase(id) > 0;
    w = watcher;
  }
  if (real) {
    real::kill(id);
    real::reap(id);
  }
  if (w) w(platform::Process{id}, {how, output});
}

bool childAlive(long long id) {
  std::lock_guard lock(processMu);
  if (!realChildren.count(id)) return false;
  return real::running(id);
}

}  // namespace fake

namespace platform {

std::optional<Process> startProcess(const std::vector<std::string>& argv, const std::string&,
                                    const std::string& logPath, std::string& err,
                                    const std::string& wantSha256,
                                    const std::vector<std::string>& env) {
  fake::record("start " + joined(argv) + " log=" + logPath +
               (wantSha256.empty() ? "" : " sha256=" + wantSha256) +
               (env.empty() ? "" : " env=" + joined(env)));
  // The log is made as the real start makes it, so its checks apply here too.
  if (OutputFile log; !logPath.empty()) openOutputFile(logPath, 0600, log);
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
  long long pid = fake::real::spawn(next.runInstead, logPath, err);
  if (pid == 0) return std::nullopt;
  realChildren.insert(pid);
  return Process{pid};
}

// The helper's core as the fake plays it: the same scripted starts, recorded
// with what the helper is given.
std::optional<Process> startAdminCore(const AdminCoreStart& s, std::string& err) {
  if (!hasAdmin()) {
    fake::record("startAdminCore refused");
    err = std::string(noAdminPrefix) + "помощник не запущен";
    return std::nullopt;
  }
  auto core =
      startProcess({"helper:" + s.core, s.mode, s.tun ? "tun" : "notun"}, "", s.logPath, err);
  if (core) core->byHelper = true;
  return core;
}

void watchProcessExits(ExitWatcher w) {
  std::lock_guard lock(processMu);
  watcher = std::move(w);
}

void killProcess(const Process& p) {
  fake::record("kill " + std::to_string(p.id));
  std::lock_guard lock(processMu);
  if (realChildren.count(p.id)) fake::real::kill(p.id);
}

bool processRunning(const Process& p) {
  std::lock_guard lock(processMu);
  if (realChildren.count(p.id)) return fake::real::running(p.id);
  // A scripted start that runs nothing counts as a core that keeps running.
  return !endedChildren.count(p.id);
}

bool portTakenByOther(const Process& p, uint16_t port) {
  fake::record("port owner " + std::to_string(port));
  std::lock_guard lock(processMu);
  return !p.byHelper && takenPorts.count(port) != 0;
}

void killCoreProcesses(const std::string&, const std::string&) {
  fake::record("kill cores");
}

}  // namespace platform
