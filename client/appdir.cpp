#include "appdir.h"

#include "filewrite.h"
#include "platform.h"
#include "text.h"

void makePrivateDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash), 0755);
  // Made, or narrowed when found wider, never through a link; handed to the
  // user when an elevated copy makes it.
  bool created = false;
  makeFolder(path, 0700, created);
}

std::string appDir() {
  std::string base = platform::userConfigDir();
  std::string dir = base.empty() ? "Korvo" : joinPath(base, "Korvo");
  makePrivateDir(dir);
  return dir;
}
