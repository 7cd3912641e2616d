// The fake side of the OS seam: records what was asked and plays back
// scripted answers. Each concern keeps its own state in its own header
// (fake_proxy.h, ...); this one holds what they share.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace fake {

// Every call into the seam, in order, as a short line ("run ip route ...").
void record(const std::string& call);
std::vector<std::string> calls();
void clearCalls();

// Answers of the identity functions.
void setElevated(bool elevated);
void setConfigDir(const std::string& dir);
void setPeerSameUser(bool same);

}  // namespace fake
