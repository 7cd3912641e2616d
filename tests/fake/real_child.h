// Real stand-in programs for the fake's core starts, one file per OS
// (linux/, windows/): started with standard output and error into a log.
#pragma once

#include <string>
#include <vector>

namespace fake::real {

// Starts argv (argv[0] looked up on the search path) with standard input
// from the null device and both output streams appended to logPath (or the
// null device); returns its process id, or 0 with err set.
long long spawn(const std::vector<std::string>& argv, const std::string& logPath, std::string& err);
// Forced end; the child stays to be reaped.
void kill(long long id);
// Waits until the child has ended and forgets it.
void reap(long long id);
// True while the child runs.
bool running(long long id);

}  // namespace fake::real
