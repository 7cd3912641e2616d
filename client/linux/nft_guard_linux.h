// The guard's nftables table, held by this process: made with the owner flag
// through one libnftables context, so the kernel deletes it when that
// context's netlink socket closes, at the latest when this process ends.
#pragma once

#include <string>

#include "../guard.h"

namespace platform {

// Makes the table, or replaces the one this process holds; "" or why not.
std::string holdGuard(const GuardSetup& setup);
// Deletes the table this process holds and closes the context; nothing when
// none is held.
void releaseGuard();
// True while this process holds the table.
bool holdsGuard();

}  // namespace platform
