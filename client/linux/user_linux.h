// The user on whose behalf this process works: itself, or, in the root
// helper, the user whose client started it.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// The helper's user once serveUser has named it, otherwise the effective user.
uid_t requestingUser();
// In the helper, before any thread: the user it serves.
void serveUser(uid_t user);

// The user's data home: XDG_DATA_HOME when it is an absolute path, else
// HOME/.local/share; empty when none is known.
std::string userDataHome();

}  // namespace platform
