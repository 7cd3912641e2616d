// The helper's start from a known process state: what exec keeps (limits,
// umask, blocked, pending and ignored signals, interval timers, descriptors
// without close-on-exec, the working folder) is set anew, for the helper and
// for every core it starts.
#include "helper_clean_start_linux.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "fd_linux.h"

namespace platform {

namespace {

constexpr rlim_t stackSize = 8 << 20;

// A signal's disposition as the kernel's rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Sets resource to soft and hard, raising the hard limit as root may; a
// process that may not (no CAP_SYS_RESOURCE) keeps its hard limit and gets
// it as its soft one.
void setLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit want{soft, hard};
  if (::setrlimit(resource, &want) == 0) return;
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  now.rlim_cur = now.rlim_max;
  ::setrlimit(resource, &now);
}

// Unlimited where the kernel starts its first process unlimited. A CPU-time
// or file-size limit that stays would end the helper halfway, its node route
// and guard left behind: "" or which one stays.
std::string resetLimits() {
  rlimit now{};
  for (int r :
       {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_AS, RLIMIT_RSS, RLIMIT_LOCKS, RLIMIT_RTTIME})
    setLimit(r, RLIM_INFINITY, RLIM_INFINITY);
  // The usual stack, and no core dump of a process that holds the user's
  // configuration.
  if (::getrlimit(RLIMIT_STACK, &now) == 0)
    setLimit(RLIMIT_STACK, stackSize, now.rlim_max < stackSize ? stackSize : now.rlim_max);
  if (::getrlimit(RLIMIT_CORE, &now) == 0) setLimit(RLIMIT_CORE, 0, now.rlim_max);
  for (int r : {RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_MEMLOCK, RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE,
                RLIMIT_NICE, RLIMIT_RTPRIO})
    if (::getrlimit(r, &now) == 0) setLimit(r, now.rlim_max, now.rlim_max);
  for (auto [r, what] : {std::pair{RLIMIT_CPU, "время процессора"}, {RLIMIT_FSIZE, "размер файла"}})
    if (::getrlimit(r, &now) != 0 || now.rlim_cur != RLIM_INFINITY)
      return std::string("не удалось снять ограничение на ") + what;
  return "";
}

// Ignoring a signal first drops one that is pending, so nothing sent before
// the helper started reaches it once the mask is cleared.
void resetSignals() {
  struct sigaction ignore {
  }, dfl{};
  ignore.sa_handler = SIG_IGN;
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &ignore, nullptr) == 0) ::sigaction(sig, &dfl, nullptr);
  }
  // glibc keeps its own two signals from sigaction; one left ignored by a
  // caller, not yet handled by glibc here, goes back to the default too.
  for (int sig : {__SIGRTMIN, __SIGRTMIN + 1}) {
    KernelSigaction old{}, reset{};
    reset.handler = SIG_DFL;
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(uint64_t)) == 0 &&
        old.handler == SIG_IGN)
      ::syscall(SYS_rt_sigaction, sig, &reset, nullptr, sizeof(uint64_t));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const itimerval off{};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) ::setitimer(timer, &off, nullptr);
}

// Standard input, output and error stay (a closed one is /dev/null, so no
// later file takes its number); nothing else was handed over on purpose.
void resetDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  rlimit files{};
  int limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                  ? static_cast<int>(files.rlim_cur)
                  : 65536;
  for (int fd = 3; fd < limit; ++fd) ::close(fd);
}

}  // namespace

std::string startClean() {
  resetDescriptors();
  resetSignals();
  std::string err = resetLimits();
  ::umask(022);
  if (::chdir("/") != 0 && err.empty()) err = sysError("chdir", "/");
  return err;
}

void keepOwnEnvironment() {
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

}  // namespace platform
