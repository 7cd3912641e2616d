// The root helper's own process state: whatever pkexec's caller set (limits,
// file mode mask, blocked and ignored signals, timers, open descriptors, a
// working folder, an environment) goes through pkexec unchanged, and must
// reach neither the helper nor its core.
#pragma once

#include <string>

namespace platform {

// The first thing the helper does, before any thread: resource limits as
// the kernel starts its first process with them (no limit on CPU time, file
// size, memory or locks; an 8 MiB stack; no core dumps; every other soft
// limit up to its hard one), umask 022, no signal blocked, pending or handled
// but by default, no interval timer, no descriptor above standard error and
// "/" as its working folder. "" or what could not be reset and would end the
// helper halfway.
std::string startClean();

// Once the helper has read what pkexec told it: an environment of its own,
// the one its core inherits, PATH alone.
void keepOwnEnvironment();

}  // namespace platform
