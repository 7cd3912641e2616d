#include <cstdio>

#include "app.h"
#include "helper.h"
#include "platform.h"
#include "startargs.h"

int main(int argc, char** argv) {
  platform::releaseOwnConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isProxyRestoreStart(args)) return runProxyRestore();
  // Before anything else: the helper opens no window and reads no settings.
  if (isHelperStart(args)) return runHelper();
  if (isAdminBaseStart(args)) return runAdminBaseStart();
  std::string refused = acceptStartArgs(args);
  if (!refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  return runClient();
}
