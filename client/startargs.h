// The command line of a start. A user starts the client without arguments;
// the internal arguments are what the Windows elevation restart hands its
// copy (the asking user's id, which the copy checks against its own), the
// proxy restore a log-on runs, and the Linux root helper's (helper.h). No
// user is meant to give them; only an elevated copy accepts the first.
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

// The Windows copy's internal argument, followed by the user's SID as the
// next argument.
inline constexpr std::string_view elevatedByArg = "--elevated-by";

// The installer's start, elevated: makes the administrators' base folder and
// ends, without a window. Alone, or not at all.
inline constexpr std::string_view adminBaseArg = "--make-admin-folder";

// True for the one start that asks for it.
bool isAdminBaseStart(const std::vector<std::string>& args);

// The installer's start: 0 when the folder stands, else 1 (nothing is made
// without administrator rights).
int runAdminBaseStart();

// The refusal of an elevated start's data folder (a link, another user's).
inline constexpr std::string_view badDataFolder =
    "Korvo: папка данных недоступна (ссылка или чужая папка)";

// Checks the arguments after the program's name. "" when the start goes on:
// none were given (and an elevated start's data folder may be used), or an
// elevated copy got the user it runs as; an elevated start of either kind
// only from an installed copy. Otherwise the refusal.
std::string acceptStartArgs(const std::vector<std::string>& args);
