#include "fake_elevate.h"

#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex elevateMu;
std::string elevationAnswer = "The operation was canceled by the user.";
std::string adoptAnswer;

}  // namespace

namespace fake {

void setElevationAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  elevationAnswer = err;
}

void setAdoptAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  adoptAnswer = err;
}

}  // namespace fake

namespace platform {

std::string startElevatedCopy(const std::string& dataFolder) {
  fake::record("startElevatedCopy " + dataFolder);
  std::lock_guard lock(elevateMu);
  return elevationAnswer;
}

std::string adoptUserDataFolder(const std::string& dataFolder) {
  fake::record("adoptUserDataFolder " + dataFolder);
  std::lock_guard lock(elevateMu);
  return adoptAnswer;
}

std::string checkElevatingUser(const std::string& userId) {
  fake::record("checkElevatingUser " + userId);
  std::lock_guard lock(elevateMu);
  return adoptAnswer;
}

void giveToUser(const std::string& path, long long) {
  fake::record("giveToUser " + path.substr(path.rfind('/') + 1));
}

}  // namespace platform
