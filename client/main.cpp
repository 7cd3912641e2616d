#include <cstdio>

#include "app.h"
#include "platform.h"
#include "startargs.h"

int main(int argc, char** argv) {
  platform::releaseOwnConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isProxyRestoreStart(args)) return runProxyRestore();
  std::string refused = acceptStartArgs(args);
  if (!refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    if (refused == badDataFolder) platform::showStartError(refused);
    return 1;
  }
  return runClient();
}
