// libFuzzer target: any bytes give config.json or an error, never both, never
// a crash; the same input always gives the same bytes, and they are JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harden.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string modes[] = {"proxy", "foreign", "full"};
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string& mode = modes[size % 3];
  bool tun = size % 2 == 1;

  std::string err;
  std::string out = hardenXray(raw, mode, tun, err);
  if (out.empty() == err.empty()) __builtin_trap();
  if (out.empty()) return 0;
  std::string again = hardenXray(raw, mode, tun, err);
  if (again != out || !err.empty()) __builtin_trap();
  if (!Json::accept(out)) __builtin_trap();
  return 0;
}
