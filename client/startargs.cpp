#include "startargs.h"

#include <cstdio>

#include "helper.h"
#include "platform.h"
#include "text.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr std::string_view badFolder = badDataFolder;

}  // namespace

std::string acceptStartArgs(const std::vector<std::string>& args) {
  bool plain = args.empty();
  bool elevatedBy = args.size() == 2 && args[0] == elevatedByArg;
  if (!plain && !(elevatedBy && platform::isElevated())) return noArguments;
  if (!platform::isElevated()) return "";
  if (elevatedBy) {
    if (std::string refused = platform::checkElevatingUser(args[1]); !refused.empty())
      return refused;
  }
  // Administrator rights only for what only administrators could have put there.
  if (std::string refused = platform::checkInstalledCopy(); !refused.empty()) return refused;
  if (elevatedBy) return "";
  // An elevated start has its data folder from the environment it was given;
  // it is looked at all the same.
  std::string base = platform::userConfigDir();
  bool usable = base.empty() || platform::prepareElevatedStart(joinPath(base, "Korvo")).empty();
  return usable ? "" : std::string(badFolder);
}

bool isAdminBaseStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == adminBaseArg;
}

int runAdminBaseStart() {
  if (!platform::isElevated()) return 1;
  std::string err = platform::prepareAdminBase();
  if (!err.empty()) std::fprintf(stderr, "korvo: %s\n", err.c_str());
  return err.empty() ? 0 : 1;
}

bool isHelperStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == helperArg;
}

bool isProxyRestoreStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == restoreProxyArg;
}
