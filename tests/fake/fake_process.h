// The fake's child programs: scripted start results, recorded starts and kills,
// and, when a test needs something really listening, a real stand-in program.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct StartResult {
  std::string error;                    // non-empty: the start fails with this text
  std::vector<std::string> runInstead;  // run this program for real in the core's place
};

// Results for the next starts, in order; once they are used up a start succeeds
// with nothing running. Recorded as "start <argv...> log=<path>".
void scriptStarts(std::vector<StartResult> results);
// The local ports another program listens on from now on, as
// portTakenByOther sees them (recorded as "port owner PORT").
void setPortsTaken(std::set<uint16_t> ports);
// Kills (SIGKILL) and reaps every stand-in program still running.
void stopRealChildren();
// Ends the started child id as the system would report it (its stand-in,
// if any, is killed) and tells the installed exit watcher.
void endChild(long long id, const std::string& how, const std::string& output = "");
// True while the stand-in with this process id has not been reaped.
bool childAlive(long long id);

}  // namespace fake
