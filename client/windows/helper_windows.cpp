// Windows restarts the client elevated instead of starting a helper.
#include <cstdio>

#include "../helper.h"

int runHelper() {
  std::fprintf(stderr, "korvo --helper: not used on Windows\n");
  return 1;
}
