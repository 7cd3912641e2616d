// Child programs on Linux.
#include "../platform.h"

namespace platform {

RunResult runHidden(const std::vector<std::string>&, bool) { return {"not implemented", -1, {}}; }

std::optional<Process> startProcess(const std::vector<std::string>&, const std::string&,
                                    const std::string&, std::string& err) {
  err = "not implemented";
  return std::nullopt;
}

void killProcess(const Process&) {}
void killCoreProcesses() {}

}  // namespace platform
