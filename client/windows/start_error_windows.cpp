// The elevated copy of Windows checks the user it runs as (checkElevatingUser);
// its data folder is that user's own.
#include "../platform.h"

namespace platform {

std::string prepareElevatedStart(const std::string&) {
  return "";
}

}  // namespace platform
