#include "fake_platform.h"
#include "platform.h"

namespace platform {

bool protectData(const std::string&, std::string&, std::string& err) {
  err = "no protection";
  return false;
}

bool unprotectData(const std::string&, std::string&, std::string& err) {
  err = "no protection";
  return false;
}

}  // namespace platform
