// Starting the proxy core and waiting for it to listen.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "guard.h"
#include "http.h"
#include "link_rules.h"
#include "platform.h"

// Starts the core of c in the form source asks for and waits for its SOCKS
// port; err says why nothing runs, or why the core returned never listened
// (the caller ends it). A cancellation keeps the core from starting, or ends
// the wait.
std::optional<platform::Process> launchCore(const Connection& c, const CoreSource& source,
                                            const CancelCheck& cancelled, std::string& err);
// "" when no program but core listens on the core's ports, else which port
// another program holds.
std::string corePortsTaken(const platform::Process& core);
// The start's error for the user: another program on the core's ports is
// told as such, any other failure as the core's.
std::string startFailureText(const std::string& err);

// The leak guard of c's TUN form: its device, its mark and the program the
// core runs from.
GuardSetup guardFor(const Connection& c);
// The TUN form's path once its core runs: the device awaited, the guard
// raised again for it, and a question of the system's resolver answered
// through it. "" or why not.
std::string openTunPath(const Connection& c, const CancelCheck& cancelled);

bool waitPort(const std::string& addr, std::chrono::milliseconds d,
              const CancelCheck& cancelled = {});
// Ends every core that runs the data folder's core file (and the helper's),
// waiting only for those actually ended to be gone.
void killStrayXray();
