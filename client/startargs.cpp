#include "startargs.h"

#include "platform.h"
#include "text.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr std::string_view badFolder = badDataFolder;

// An absolute path in plain form whose last element is the data folder's
// name, so that its parent is the configuration folder appDir joins it to.
bool plainDataFolder(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  if (!path.ends_with("/Korvo")) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string acceptStartArgs(const std::vector<std::string>& args) {
  // An elevated copy started without the argument has its data folder from
  // the environment the user gave it; it is looked at all the same.
  if (args.empty()) {
    std::string base = platform::userConfigDir();
    bool usable = !platform::isElevated() || base.empty() ||
                  platform::prepareElevatedStart(joinPath(base, "Korvo")).empty();
    return usable ? "" : std::string(badFolder);
  }
  if (args.size() == 2 && args[0] == elevatedByArg && platform::isElevated())
    return platform::checkElevatingUser(args[1]);
  if (args.size() != 1 || !args[0].starts_with(dataFolderArg) || !platform::isElevated())
    return noArguments;
  std::string folder = args[0].substr(dataFolderArg.size());
  if (!plainDataFolder(folder)) return std::string(badFolder);
  return platform::adoptUserDataFolder(folder).empty() ? "" : std::string(badFolder);
}

bool isProxyRestoreStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == restoreProxyArg;
}
