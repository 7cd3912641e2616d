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

// The user's data home: the one kept by keepUserDataHome, else XDG_DATA_HOME
// when it is an absolute path, else HOME/.local/share; empty when none is
// known.
std::string userDataHome();
// Keeps dir as the user's data home whatever XDG_DATA_HOME becomes; called
// before any thread starts.
void keepUserDataHome(const std::string& dir);

// In a copy that runs as root for another user: points the XDG cache and
// data homes, which GTK, WebKit and the libraries below them write to, at
// adminFolder()/webview, after keeping the user's data home (the session
// key's place). Before any thread; error text or "".
std::string takeRootsOwnHomes();

}  // namespace platform
