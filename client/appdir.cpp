#include "appdir.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

std::string appDir() {
  std::string base = platform::userConfigDir();
  std::filesystem::path dir =
      base.empty() ? std::filesystem::path("Korvo") : std::filesystem::path(base) / "Korvo";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}
