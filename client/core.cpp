#include "core.h"

#include "api.h"

std::mutex mu;
bool running = false;
std::optional<platform::Process> xrayCmd;
std::string pinnedNode;

std::string launchXray(const std::string&, const std::string&, const std::string&) {
  return "not implemented";
}

bool waitPort(const std::string&, std::chrono::milliseconds) { return false; }

void killStrayXray() {}

void disconnect() {
  std::lock_guard lock(mu);
  running = false;
  xrayCmd.reset();
  pinnedNode.clear();
}

void handleDisconnect(const Request&, Reply& reply) {
  disconnect();
  writeJSON(reply, 200, {{"connected", false}, {"ok", true}});
}
