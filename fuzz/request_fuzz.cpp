// libFuzzer target for the lenient readers of request and reply bodies: any
// bytes are read or refused without a crash, the same way every time; a
// refused body fills no field, and a member found is a span of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"
#include "jsonscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string mode, email;
  FieldRead r = readStringFields(body, {{"mode", &mode}, {"email", &email}});
  if (!r.parsed && (!mode.empty() || !email.empty())) __builtin_trap();
  std::string mode2, email2;
  FieldRead again = readStringFields(body, {{"mode", &mode2}, {"email", &email2}});
  if (again.parsed != r.parsed || mode2 != mode || email2 != email) __builtin_trap();

  std::string raw;
  JsonTop top = findRawMember(body, "xray", raw);
  if (top == JsonTop::Invalid && !raw.empty()) __builtin_trap();
  if (!raw.empty() && body.find(raw) == std::string_view::npos) __builtin_trap();
  // What the scanner takes, the strict reader takes once rewritten.
  std::string strict;
  bool ok = forStrictReader(
      body, [](const JsonPath&) { return false; }, strict);
  if (ok != (top != JsonTop::Invalid)) __builtin_trap();
  if (ok && !Json::accept(strict)) __builtin_trap();
  return 0;
}
