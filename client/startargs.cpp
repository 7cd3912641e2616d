#include "startargs.h"

#include "platform.h"

namespace {

constexpr const char* noArguments = "korvo: аргументы командной строки не принимаются";
constexpr const char* badFolder = "Korvo: папка данных недоступна (ссылка или чужая папка)";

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
  if (args.empty()) return "";
  if (args.size() == 2 && args[0] == elevatedByArg && platform::isElevated())
    return platform::checkElevatingUser(args[1]);
  if (args.size() != 1 || !args[0].starts_with(dataFolderArg) || !platform::isElevated())
    return noArguments;
  std::string folder = args[0].substr(dataFolderArg.size());
  if (!plainDataFolder(folder)) return badFolder;
  return platform::adoptUserDataFolder(folder).empty() ? "" : badFolder;
}

bool isProxyRestoreStart(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == restoreProxyArg;
}
