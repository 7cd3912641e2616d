// Running platform programs on Linux: spawned straight from an argument
// vector (never through a shell), waited for without a time limit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../platform.h"

extern char** environ;

namespace platform {

namespace {

// Reads fd to its end; the text read so far is kept when a read fails.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Waits for pid and fills exitCode and error from how it ended.
void reap(pid_t pid, const std::string& name, RunResult& r) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = name + ": wait: " + std::strerror(errno);
      return;
    }
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
    if (r.exitCode != 0) r.error = name + ": exit status " + std::to_string(r.exitCode);
  } else if (WIFSIGNALED(status)) {
    r.error = name + ": killed by signal " + std::to_string(WTERMSIG(status));
  }
}

// Standard input and error from the null device; standard output into
// outFd (or the null device), every other descriptor closed in the child.
std::string prepareActions(posix_spawn_file_actions_t& fa, int outFd) {
  if (posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) != 0)
    return "spawn: cannot prepare standard streams";
  int rc = outFd >= 0 ? posix_spawn_file_actions_adddup2(&fa, outFd, 1)
                      : posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (rc != 0 || posix_spawn_file_actions_addclosefrom_np(&fa, 3) != 0)
    return "spawn: cannot prepare standard streams";
  return {};
}

}  // namespace

RunResult runHidden(const std::vector<std::string>& argv, bool captureOutput) {
  RunResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "run: no program";
    return r;
  }
  const std::string& name = argv[0];

  int pipeFds[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    r.error = name + ": pipe: " + std::strerror(errno);
    return r;
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  r.error = prepareActions(fa, pipeFds[1]);
  pid_t pid = -1;
  int rc =
      r.error.empty() ? posix_spawnp(&pid, name.c_str(), &fa, nullptr, args.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);

  if (rc != 0) {
    if (r.error.empty()) r.error = name + ": " + std::strerror(rc);
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return r;
  }
  if (captureOutput) {
    r.output = drain(pipeFds[0]);
    ::close(pipeFds[0]);
  }
  reap(pid, name, r);
  return r;
}

}  // namespace platform
