// Restarting with administrator rights on Linux: pkexec starts the same
// executable as root. The installed client is started directly, so that its
// polkit action names it in the prompt; a build tree's client goes through
// env, so that the copy keeps the user's display and finds the user's data
// folder and session key.
#include "elevate_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../platform.h"
#include "../startargs.h"
#include "user_linux.h"

extern char** environ;

namespace platform {

namespace {

// pkexec ties its program to the life of its parent (a parent-death signal),
// and this process ends 300 ms after the copy is started. So a small shell
// stays behind as pkexec's parent. It hands fd 3 to pkexec alone; pkexec
// marks every descriptor close-on-exec, so the read end sees EOF either when
// the copy has been started or when pkexec gave up.
constexpr const char* keeper = "\"$@\" & exec 3>&-; wait $!";
constexpr auto exitGrace = std::chrono::milliseconds(500);
constexpr int notifyFd = 3;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string findProgram(const std::string& name) {
  std::string path = env("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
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

std::string currentFolder() {
  std::vector<char> buf(PATH_MAX);
  return ::getcwd(buf.data(), buf.size()) ? buf.data() : "";
}

// The variables the copy needs to show its window on the user's display and
// to use the user's data folder; pkexec clears the environment otherwise.
std::vector<std::string> copyEnvironment() {
  std::vector<std::string> vars;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    if (std::string v = env(name); !v.empty()) vars.push_back(std::string(name) + "=" + v);
  }
  std::string xauth = env("XAUTHORITY");
  if (xauth.empty() && !env("HOME").empty()) {
    std::string guess = env("HOME") + "/.Xauthority";
    if (::access(guess.c_str(), R_OK) == 0) xauth = guess;
  }
  if (!xauth.empty()) vars.push_back("XAUTHORITY=" + xauth);
  if (std::string dir = userConfigDir(); !dir.empty()) vars.push_back("XDG_CONFIG_HOME=" + dir);
  if (std::string dir = userDataHome(); !dir.empty()) vars.push_back("XDG_DATA_HOME=" + dir);
  return vars;
}

std::string exitMessage(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    return "pkexec: запрос прав администратора отклонён";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return "pkexec: права администратора не получены (нет агента аутентификации, "
           "неверный пароль или запуск не разрешён)";
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return "pkexec: копия с правами администратора сразу завершилась (код " + std::to_string(code) +
         ")";
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the keeper shell in a session of its own with the null device as its
// standard streams and the write end of the pipe as fd 3.
std::string spawnKeeper(const std::vector<std::string>& args, int writeEnd, pid_t& pid) {
  SpawnActions s;
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  posix_spawn_file_actions_adddup2(&s.actions, writeEnd, notifyFd);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, notifyFd + 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid, "/bin/sh", &s.actions, &s.attr, argv.data(), environ);
  return rc == 0 ? "" : std::string("pkexec: start: ") + std::strerror(rc);
}

void waitForEof(int fd) {
  char buf[64];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// After EOF: a keeper that ends within the grace period reports pkexec's
// failure (or a copy that died at once); one still waiting holds the copy.
std::string judge(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + exitGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exitMessage(status);
    if (r < 0 && errno != EINTR) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace

std::vector<std::string> pkexecArguments(const std::string& exe, const std::string& dataFolder) {
  if (exe == installedPath) return {exe, std::string(dataFolderArg) + dataFolder};
  std::string envProgram = findProgram("env");
  std::vector<std::string> args = {envProgram.empty() ? "/usr/bin/env" : envProgram};
  // pkexec moves to root's home; the copy gets the working folder of this one.
  if (std::string cwd = currentFolder(); !cwd.empty()) args.push_back("--chdir=" + cwd);
  for (auto& v : copyEnvironment()) args.push_back(std::move(v));
  args.push_back(exe);
  return args;
}

std::string startElevatedCopy(const std::string& dataFolder) {
  std::string err;
  std::string exe = currentExecutable(err);
  if (exe.empty()) return err;
  // env would take a path holding "=" for a variable.
  if (exe != installedPath && exe.find('=') != std::string::npos)
    return "pkexec: executable path contains '=': " + exe;
  std::string pkexec = findProgram("pkexec");
  if (pkexec.empty())
    return "pkexec не найден: для перезапуска с правами администратора нужен пакет pkexec (polkit)";

  std::vector<std::string> args = {"sh", "-c", keeper, "sh", pkexec};
  for (auto& a : pkexecArguments(exe, dataFolder)) args.push_back(std::move(a));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pkexec: pipe: ") + std::strerror(errno);
  // Kept clear of the descriptor numbers the keeper's streams are moved to.
  int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  pid_t pid = 0;
  err = writeEnd < 0 ? std::string("pkexec: pipe: ") + std::strerror(errno)
                     : spawnKeeper(args, writeEnd, pid);
  if (writeEnd >= 0) ::close(writeEnd);
  if (err.empty()) waitForEof(fds[0]);
  ::close(fds[0]);
  return err.empty() ? judge(pid) : err;
}

}  // namespace platform
