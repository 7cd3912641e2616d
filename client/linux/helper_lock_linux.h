// One root helper per user: a lock of root's under /run/korvo, held as long
// as the helper runs, so a second helper for the same user never shares the
// first one's folder, node route or leak guard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace platform {

// What a second helper for the same user is told.
inline constexpr const char* helperAlreadyRuns =
    "Korvo уже запущен с правами администратора для этого пользователя";

// Takes /run/korvo/<user>.lock, waiting at most wait for a helper that is
// ending to let go of it. The descriptor that holds it (kept open until the
// process ends), or -1 with err set: helperAlreadyRuns, or why the lock
// cannot be trusted.
int lockHelperForUser(uid_t user, std::chrono::milliseconds wait, std::string& err);

}  // namespace platform
