// The command line of a start. A user starts the client without arguments;
// the one internal argument is what the installed client's elevation restart
// hands its copy through pkexec, which passes no environment: the user's data
// folder. No user is meant to give it, and only an elevated copy accepts it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The internal argument's prefix; the data folder's absolute path follows.
inline constexpr std::string_view dataFolderArg = "--elevated-data-folder=";

// The refusal of an elevated copy's data folder (a link, another user's).
inline constexpr std::string_view badDataFolder =
    "Korvo: папка данных недоступна (ссылка или чужая папка)";

// Checks the arguments after the program's name. "" when the start goes on:
// none were given (and an elevated copy's data folder may be used), or an
// elevated copy got the internal argument with a data
// folder that the platform accepted and took over. Otherwise the refusal.
std::string acceptStartArgs(const std::vector<std::string>& args);
