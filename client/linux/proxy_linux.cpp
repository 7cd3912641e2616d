// The per-user proxy setting on Linux (to be built on GSettings).
#include "../platform.h"

namespace platform {

std::string proxyKeyOpen() { return "not implemented"; }
Value proxyKeyRead(const std::string&) { return {}; }
std::string proxyKeyWriteDword(const std::string&, uint32_t) { return "not implemented"; }
std::string proxyKeyWriteString(const std::string&, const std::string&) {
  return "not implemented";
}
std::string proxyKeyDelete(const std::string&) { return "not implemented"; }
void proxyKeyClose() {}
void notifyInternetSettings(int) {}

}  // namespace platform
