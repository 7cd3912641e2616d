// The pieces of the child-program code that the root helper uses directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../platform.h"

namespace platform {

// Starts bytes, a program the caller has checked, from a sealed copy in
// memory, with the arguments, working folder and extra environment given,
// no standard input and out as its standard output and error. It dies with
// the thread that started it, and its end is told as any child's.
std::optional<Process> startSealedProgram(const std::string& bytes,
                                          const std::vector<std::string>& argv,
                                          const std::string& dir, int out,
                                          const std::vector<std::string>& env, std::string& err);

// Tells the watcher of watchProcessExits of an end.
void tellProcessExit(const Process& p, const ProcessExit& e);

}  // namespace platform
