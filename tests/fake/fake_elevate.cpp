#include "fake_elevate.h"

#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex elevateMu;
std::string elevationAnswer = "The operation was canceled by the user.";

}  // namespace

namespace fake {

void setElevationAnswer(const std::string& err) {
  std::lock_guard lock(elevateMu);
  elevationAnswer = err;
}

}  // namespace fake

namespace platform {

std::string startElevatedCopy() {
  fake::record("startElevatedCopy");
  std::lock_guard lock(elevateMu);
  return elevationAnswer;
}

void giveToUser(const std::string& path, long long) {
  fake::record("giveToUser " + path.substr(path.rfind('/') + 1));
}

}  // namespace platform
