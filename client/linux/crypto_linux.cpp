// Protected storage for the current user on Linux.
#include "../platform.h"

namespace platform {

bool protectData(const std::string&, std::string&, std::string& err) {
  err = "not implemented";
  return false;
}

bool unprotectData(const std::string&, std::string&, std::string& err) {
  err = "not implemented";
  return false;
}

}  // namespace platform
