// The administrator's helper: the same executable started as root with the
// internal argument, serving the client that started it.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* helperArg = "--helper";

// True for the start that asks for the helper: that argument alone.
bool isHelperStart(const std::vector<std::string>& args);

// Starts from a clean process state, then serves the client on standard
// input and output until it closes its end, then stops the core, removes the
// node route, the helper's files and the leak guard, and returns the exit
// status. Refuses at once (status 1) when not run as root for a client that
// is its parent, or while another helper of the same user runs.
int runHelper();
