#include "startargs.h"

#include "helper.h"
#include "platform.h"
#include "text.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr std::string_view badFolder = badDataFolder;

}  // namespace

std::string acceptStartArgs(const std::vector<std::string>& args) {
  // An elevated start has its data folder from the environment it was given;
  // it is looked at all the same.
  if (args.empty()) {
    std::string base = platform::userConfigDir();
    bool usable = !platform::isElevated() || base.empty() ||
                  platform::prepareElevatedStart(joinPath(base, "Korvo")).empty();
    return usable ? "" : std::string(badFolder);
  }
  if (args.size() == 2 && args[0] == elevatedByArg && platform::isElevated())
    return platform::checkElevatingUser(args[1]);
  return noArguments;
}

bool isHelperStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == helperArg;
}

bool isProxyRestoreStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == restoreProxyArg;
}
