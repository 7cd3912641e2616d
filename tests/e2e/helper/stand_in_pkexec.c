/* A stand-in for pkexec in tests, installed setuid root: it drops the
 * environment, names the caller in PKEXEC_UID and runs the program as root,
 * as pkexec does once the prompt is answered. "--disable-internal-agent" is
 * taken and ignored. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--disable-internal-agent") == 0) first++;
  if (first >= argc || argv[first][0] != '/') {
    fprintf(stderr, "stand-in pkexec: an absolute program is needed\n");
    return 127;
  }
  char uid[32];
  snprintf(uid, sizeof uid, "%u", (unsigned)getuid());
  if (clearenv() != 0 || setenv("PKEXEC_UID", uid, 1) != 0 ||
      setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0 || setgid(0) != 0 ||
      setuid(0) != 0) {
    perror("stand-in pkexec");
    return 127;
  }
  execv(argv[first], argv + first);
  perror("stand-in pkexec: exec");
  return 127;
}
