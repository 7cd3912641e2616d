/*
 * Starts child programs with posix_spawnp and uses the plain process id as the handle, so the
 * other calls need no table here and rest on the kernel's own record of the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../real_child.h"

namespace fake::real {

long long spawn(const std::vector<std::string>& argv, const std::string& logPath,
                std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_APPEND | O_CREAT, 0666);
  // File actions run in the order added, so descriptor 1 is already open here; both streams then
  // share one open file.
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

void kill(long long id) {
  ::kill(static_cast<pid_t>(id), SIGKILL);
}

void reap(long long id) {
  waitpid(static_cast<pid_t>(id), nullptr, 0);
}

bool running(long long id) {
  // waitpid gives 0 only while the child still runs; once it has ended, this call collects it.
  return waitpid(static_cast<pid_t>(id), nullptr, WNOHANG) == 0;
}

}  // namespace fake::real
