// libFuzzer target for the default-route probe's parser: any output of the
// probe gives a result without a crash, the same one every time, and an
// error leaves no gateway behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"
#include "route.h"

// The parser never runs anything; these stand in for the seam it links against.
namespace platform {
RunResult runRouteProbe() {
  return {};
}
void deleteHostRoute(const std::string&) {}
void addHostRoute(const std::string&, const std::string&) {}
}  // namespace platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  RouteProbe a = parseProbeLine(output);
  RouteProbe b = parseProbeLine(output);
  if (a.alias != b.alias || a.gateway != b.gateway || a.otherVPN != b.otherVPN ||
      a.error != b.error)
    __builtin_trap();
  if (!a.error.empty() && !a.gateway.empty()) __builtin_trap();
  return 0;
}
