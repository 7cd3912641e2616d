// Running a test's steps in a forked child with namespaces of its own, so
// nothing they do reaches the machine's network; the child's report comes
// back as text.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "text.h"

// A command's trimmed output, or "error: ..." when it could not run.
inline std::string sh(const std::vector<std::string>& argv) {
  platform::RunResult r = platform::runHidden(argv, true);
  return r.error.empty() ? std::string(trimSpace(r.output)) : "error: " + r.error;
}

// Runs body in a forked child after unshare(flags) and returns what it
// wrote; "skip: ..." when the namespaces cannot be had, "child failed" first
// when the child did not end normally.
inline std::string inNamespace(int flags, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "skip: pipe";
  pid_t pid = fork();
  if (pid < 0) return "skip: fork";
  if (pid == 0) {
    close(fds[0]);
    std::string report =
        unshare(flags) == 0 ? body() : "skip: unshare: " + std::string(strerror(errno));
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed\n" + report;
  return report;
}
