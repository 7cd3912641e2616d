#include "appdir.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

namespace fs = std::filesystem;

void makePrivateDir(const std::string& path) {
  std::error_code ec;
  // An elevated copy that creates the folder hands it to the user who asked.
  if (fs::create_directories(path, ec)) platform::giveToUser(path);
  // Only the user reads what the client keeps here; a folder found wider is
  // narrowed. A link in its place is left alone rather than followed.
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::directory) return;
  if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

std::string appDir() {
  std::string base = platform::userConfigDir();
  fs::path dir = base.empty() ? fs::path("Korvo") : fs::path(base) / "Korvo";
  makePrivateDir(dir.string());
  return dir.string();
}
