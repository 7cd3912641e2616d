#include "fake_platform.h"
#include "platform.h"

namespace platform {

std::optional<Process> startProcess(const std::vector<std::string>&, const std::string&,
                                    const std::string&, std::string& err) {
  err = "no program";
  return std::nullopt;
}

void killProcess(const Process&) {}
void killCoreProcesses() {}

}  // namespace platform
