// The command line of a start. A user starts the client without arguments;
// one internal argument is what the installed client's elevation restart
// hands its copy through pkexec, which passes no environment: the user's data
// folder. No user is meant to give it, and only an elevated copy accepts it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The argument a log-on after a session that ended while the proxy was on
// starts the client with: it puts the saved proxy values back and ends,
// without a window. Alone, or not at all.
inline constexpr std::string_view restoreProxyArg = "--restore-proxy";

// True for the one start that asks for the restore above.
bool isProxyRestoreStart(const std::vector<std::string>& args);

// The internal argument's prefix; the data folder's absolute path follows.
inline constexpr std::string_view dataFolderArg = "--elevated-data-folder=";

// Checks the arguments after the program's name. "" when the start goes on:
// none were given, or an elevated copy got the internal argument with a data
// folder that the platform accepted and took over. Otherwise the refusal.
std::string acceptStartArgs(const std::vector<std::string>& args);
