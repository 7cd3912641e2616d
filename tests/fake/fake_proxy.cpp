#include "fake_platform.h"
#include "platform.h"

namespace platform {

std::string proxyKeyOpen() { return "no key"; }
Value proxyKeyRead(const std::string&) { return {}; }
std::string proxyKeyWriteDword(const std::string&, uint32_t) { return "no key"; }
std::string proxyKeyWriteString(const std::string&, const std::string&) { return "no key"; }
std::string proxyKeyDelete(const std::string&) { return "no key"; }
void proxyKeyClose() {}
void notifyInternetSettings(int) {}

}  // namespace platform
