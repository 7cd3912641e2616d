// The user on whose behalf this process works. An instance restarted through
// pkexec runs as root for the user who asked; the data folder, the session key
// and the files written there remain that user's.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// The user who asked for the elevated copy (PKEXEC_UID) when running as root
// through pkexec, otherwise the effective user.
uid_t requestingUser();

// XDG_DATA_HOME when it is an absolute path, else HOME/.local/share; empty
// when neither is known.
std::string userDataHome();

}  // namespace platform
