// The root helper as the client sees it: started through pkexec with one end
// of a socket pair as its standard input and output, asked one thing at a
// time, and gone when that socket closes. What it tells of its core's end
// reaches the same watcher as the end of any child.
#include "helper_client_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../filewrite.h"
#include "../helper_request.h"
#include "../json.h"
#include "helper_wire_linux.h"
#include "installed_copy_linux.h"
#include "process_linux.h"

namespace platform {

namespace {

constexpr const char* pkexecPath = "/usr/bin/pkexec";

struct Link {
  std::mutex mu;  // guards everything below but sendMu
  int sock = -1;
  std::atomic<bool> up{false};               // also read without mu, by the status endpoints
  std::string gone = "помощник не запущен";  // why it is not up
  uint64_t nextId = 1;
  std::map<uint64_t, std::promise<Json>> waiting;
  long long core = 0;   // the helper's core while it runs
  long long ended = 0;  // a core whose end came before its start's answer
  std::mutex sendMu;
};

// Never destroyed: the reader thread may still run while the process exits.
Link& link = *new Link;
std::mutex& startMu = *new std::mutex;

// The status of the helper (or of pkexec before it), once it has ended.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The text for a pkexec that ended with status before the helper answered.
std::string elevatorExitMessage(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    return "pkexec: запрос прав администратора отклонён";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return "pkexec: права администратора не получены (нет агента аутентификации, "
           "неверный пароль или запуск не разрешён)";
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return "pkexec: помощник с правами администратора сразу завершился (код " + std::to_string(code) +
         ")";
}

Json failure(const std::string& text) {
  return Json{{"error", text}};
}

std::string currentExecutable(std::string& err) {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    err = std::string("readlink /proc/self/exe: ") + std::strerror(n < 0 ? errno : ENAMETOOLONG);
    return "";
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

// One request and its answer; an error member when it was refused or the
// helper is gone.
Json call(Json request, const std::vector<int>& fds = {}) {
  std::future<Json> answer;
  {
    std::lock_guard lock(link.mu);
    if (!link.up) return failure(link.gone);
    uint64_t id = link.nextId++;
    request["id"] = id;
    answer = link.waiting[id].get_future();
  }
  {
    // The socket is closed only under sendMu, so the descriptor sent on is
    // never one reused for another file meanwhile.
    std::lock_guard send(link.sendMu);
    std::unique_lock lock(link.mu);
    int sock = link.sock;
    lock.unlock();
    // A failed send is followed by the reader's end, which answers every wait.
    if (sock >= 0) (void)sendMessage(sock, request.dump(), fds);
  }
  return answer.get();
}

void onCoreExit(const Json& event) {
  long long pid = event.value("pid", 0LL);
  {
    std::lock_guard lock(link.mu);
    if (pid != link.core) {
      link.ended = pid;
      return;
    }
    link.core = 0;
  }
  tellProcessExit(Process{pid, true},
                  {event.value("how", std::string()), event.value("output", std::string())});
}

// Everything after the helper's socket has ended: the helper is told to go
// (it cleans up and exits), every wait is answered, its core's end told.
void linkClosed(int sock, pid_t pid) {
  ::shutdown(sock, SHUT_RDWR);
  int status = waitStatus(pid);
  std::string how = WIFEXITED(status) ? "код " + std::to_string(WEXITSTATUS(status))
                                      : "сигнал " + std::to_string(WTERMSIG(status));
  std::string gone = "помощник завершился (" + how + ")";
  long long core = 0;
  std::map<uint64_t, std::promise<Json>> waiting;
  {
    std::lock_guard send(link.sendMu);
    std::lock_guard lock(link.mu);
    link.up = false;
    link.gone = gone;
    ::close(link.sock);
    link.sock = -1;
    waiting.swap(link.waiting);
    core = std::exchange(link.core, 0);
  }
  for (auto& [id, promise] : waiting) promise.set_value(failure(gone));
  if (core != 0) tellProcessExit(Process{core, true}, {std::string(noAdminPrefix) + gone, ""});
}

void readAnswers(int sock, pid_t pid) {
  std::string body;
  std::vector<int> fds;
  while (receiveMessage(sock, helperMessageLimit, body, fds) == Received::Message) {
    closeAll(fds);
    Json m = Json::parse(body, nullptr, false);
    if (!m.is_object()) break;
    if (m.contains("event")) {
      if (m["event"] == "exit") onCoreExit(m);
      continue;
    }
    std::lock_guard lock(link.mu);
    auto it = link.waiting.find(m.value("id", uint64_t{0}));
    if (it == link.waiting.end()) continue;
    it->second.set_value(m);
    link.waiting.erase(it);
  }
  closeAll(fds);
  linkClosed(sock, pid);
}

// What pkexec is given of the client's environment: a fixed PATH and the
// language of its messages.
std::vector<std::string> elevatorEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);
  return env;
}

// The helper gets a session of its own: a terminal's interrupt ends the
// client, whose exit then ends the helper, never the helper first. pkexec
// starts with no signal blocked or ignored, whatever the client's thread had.
std::string spawnHelper(const std::vector<std::string>& args, int helperEnd, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, helperEnd, 0);
  posix_spawn_file_actions_adddup2(&actions, helperEnd, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = elevatorEnvironment();
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? "" : "pkexec: " + args[0] + ": " + std::strerror(rc);
}

// The first answer tells that the helper runs; an end of the socket before
// it, that pkexec refused or the helper did. A helper may refuse and end
// before the hello reaches it: what it sent is read all the same, without
// waiting for more, as its end has closed.
std::string greet(int sock, pid_t pid) {
  std::string body;
  std::vector<int> fds;
  bool sent = sendMessage(sock, R"({"id":1,"op":"hello"})").empty();
  if (!sent) ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  Received r = receiveMessage(sock, helperMessageLimit, body, fds);
  closeAll(fds);
  Json m = Json::parse(body, nullptr, false);
  if (sent && r == Received::Message && m.is_object() && m.value("ok", false)) return "";
  ::shutdown(sock, SHUT_RDWR);
  int status = waitStatus(pid);
  if (r == Received::Message && m.is_object() && m.contains("error"))
    return "помощник: " + m.value("error", std::string());
  return elevatorExitMessage(status);
}

std::string openForHelper(const std::string& path, int flags, Fd& fd) {
  fd.fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  return fd.fd < 0 ? sysError("open", path) : "";
}

}  // namespace

std::vector<std::string> helperCommand(const std::string& exe) {
  std::string elevator = pkexecPath;
#ifdef KORVO_DEV_SETTINGS
  if (const char* standIn = std::getenv("KORVO_ELEVATOR"); standIn && standIn[0] == '/')
    elevator = standIn;
#endif
  return {elevator, "--disable-internal-agent", exe, "--helper"};
}

namespace {

// pkexec elevates the path it is given: anything but the installed copy
// would fall to its generic action, with a file its user may replace while
// the prompt is up.
std::string elevatable(const std::vector<std::string>& command) {
  if (command.front() != pkexecPath) return "";
  return installedCopyProblem(command[2], installedExecutable).empty() ? "" : notInstalledText;
}

}  // namespace

bool helperUp() {
  return link.up;
}

bool hasAdmin() {
  return isElevated() || helperUp();
}

std::string startAdminHelper() {
  std::lock_guard once(startMu);
  if (helperUp()) return "";
  std::string err;
  std::string exe = currentExecutable(err);
  if (exe.empty()) return err;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::string("socketpair: ") + std::strerror(errno);
  Fd mine{sv[0]};
  Fd theirs{sv[1]};
  pid_t pid = 0;
  std::vector<std::string> command = helperCommand(exe);
  if (err = elevatable(command); !err.empty()) return err;
  if (err = spawnHelper(command, theirs.fd, pid); !err.empty()) return err;
  ::close(theirs.fd);
  theirs.fd = -1;
  if (err = greet(mine.fd, pid); !err.empty()) return err;
  {
    std::lock_guard lock(link.mu);
    link.sock = mine.fd;
    link.up = true;
    link.nextId = 2;
  }
  mine.fd = -1;
  std::thread(readAnswers, link.sock, pid).detach();
  return "";
}

std::optional<Process> startAdminCore(const AdminCoreStart& s, std::string& err) {
  if (!helperUp()) {
    std::lock_guard lock(link.mu);
    err = noAdminPrefix + link.gone;
    return std::nullopt;
  }
  Fd core, geoip, geosite;
  OutputFile log;
  for (auto [path, fd] : {std::pair{&s.core, &core}, {&s.geoip, &geoip}, {&s.geosite, &geosite}}) {
    if (err = openForHelper(*path, O_RDONLY, *fd); !err.empty()) return std::nullopt;
  }
  if (err = openOutputFile(s.logPath, 0600, log); !err.empty()) return std::nullopt;
  Fd logFd{static_cast<int>(log.handle)};
  log.handle = -1;
  Json answer = call({{"op", "start"}, {"config", s.config}, {"mode", s.mode}, {"tun", s.tun}},
                     {core.fd, geoip.fd, geosite.fd, logFd.fd});
  if (answer.contains("error")) {
    err = answer.value("error", std::string());
    return std::nullopt;
  }
  long long pid = answer.value("pid", 0LL);
  std::lock_guard lock(link.mu);
  // An end told before this answer leaves the core ended from the start.
  link.core = link.ended == pid ? 0 : pid;
  return Process{pid, true};
}

void stopHelperCore(const Process& p) {
  {
    std::lock_guard lock(link.mu);
    if (link.core != p.id) return;
    link.core = 0;
  }
  call({{"op", "stop"}});
}

bool helperCoreRunning(const Process& p) {
  std::lock_guard lock(link.mu);
  return p.id != 0 && link.core == p.id;
}

void helperPin(const std::string& node, bool pin) {
  call({{"op", pin ? "pin" : "unpin"}, {"node", node}});
}

std::string helperGuard(const std::string& device) {
  if (!helperUp()) {
    std::lock_guard lock(link.mu);
    return noAdminPrefix + link.gone;
  }
  Json answer = call({{"op", "guard"}, {"device", device}});
  return answer.contains("error") ? answer.value("error", std::string("guard: no answer")) : "";
}

void helperUnguard() {
  if (helperUp()) call({{"op", "unguard"}});
}

void endAdminStrays() {
  if (helperUp()) call({{"op", "strays"}});
}

}  // namespace platform
