/*
 * Holds the shared call log that the other fakes write to through record, and the answers about
 * the process's identity and its configuration folder. The log and the folder each have their own
 * mutex, while the two flags are atomics and need none.
 */
#include <atomic>
#include <random>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex callsMu;
std::vector<std::string> callLog;
std::atomic<bool> elevated{false};
std::atomic<bool> peerSame{true};
std::mutex dirMu;
std::string configDir;

}  // namespace

namespace fake {

void record(const std::string& call) {
  std::lock_guard lock(callsMu);
  callLog.push_back(call);
}

std::vector<std::string> calls() {
  std::lock_guard lock(callsMu);
  // Returns a copy, so a test can go through it while other threads keep recording.
  return callLog;
}

void clearCalls() {
  std::lock_guard lock(callsMu);
  callLog.clear();
}

void setElevated(bool e) {
  elevated = e;
}
void setConfigDir(const std::string& dir) {
  std::lock_guard lock(dirMu);
  configDir = dir;
}
void setPeerSameUser(bool same) {
  peerSame = same;
}

}  // namespace fake

namespace platform {

bool isElevated() {
  return elevated;
}

std::string userConfigDir() {
  std::lock_guard lock(dirMu);
  return configDir;
}

// The tests start no client of their own: every claim is this process's.
bool claimInstance(const std::string&) {
  return true;
}

bool peerIsSameUser(const std::string&, uint16_t, const std::string&, uint16_t) {
  return peerSame;
}

std::string randomBytes(size_t n) {
  std::random_device source;
  std::string out(n, '\0');
  // Each draw gives a wider number, of which one byte is kept.
  for (auto& c : out) c = static_cast<char>(source());
  return out;
}

}  // namespace platform
