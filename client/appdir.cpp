#include "appdir.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

std::string appDir() {
  std::string base = platform::userConfigDir();
  std::filesystem::path dir =
      base.empty() ? std::filesystem::path("Korvo") : std::filesystem::path(base) / "Korvo";
  std::error_code ec;
  // An elevated copy that creates the folder hands it to the user who asked.
  if (std::filesystem::create_directories(dir, ec)) platform::giveToUser(dir.string());
  return dir.string();
}
