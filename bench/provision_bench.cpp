// Runs one core provisioning into a folder, for bench/provision.sh to time:
//   provision_bench URL SHA256 DIR
#include <cstdio>
#include <string>

#include "provision.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL SHA256 DIR\n", argv[0]);
    return 2;
  }
  BuildSettings s = settings();
  s.coreURL = argv[1];
  s.coreSHA256 = argv[2];
  overrideSettingsForTests(s);
  std::string err;
  std::string core = ensureXray(argv[3], err);
  if (!err.empty()) {
    std::fprintf(stderr, "ensureXray: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s\n", core.c_str());
  return 0;
}
