// The administrators' folder's own checks, for the elevated core's start.
#pragma once

#include <windows.h>

namespace platform {

// True when the open file's name, as the file system gives it through the
// handle, lies directly in adminFolder().
bool inAdminFolder(HANDLE file);

}  // namespace platform
