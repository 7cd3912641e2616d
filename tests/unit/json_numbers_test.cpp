/*
 * Pins down how doubles are written as JSON text, first by calling formatNumber directly and then
 * by passing number literals through hardenXray. Both tables expect the shortest digits that read
 * back as the same double. Plain notation is used from 0.000001 up to just below 1e21, and an
 * exponent outside that range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "harden.h"
#include "json.h"

TEST(JsonNumbers, GoStyleShortestForm) {
  // Digits past the shortest form become zeros, as in 12345678901234567000. The literal
  // 9007199254740993 isn't representable and is already ...992 before the call.
  const std::pair<double, std::string> cases[] = {
      {443, "443"},
      {10808, "10808"},
      {1.5, "1.5"},
      {-1, "-1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {300.5, "300.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {12345678901234567890.0, "12345678901234567000"},
      {-12345678901234567890.0, "-12345678901234567000"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
      {1e16, "10000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(formatNumber(value), want) << want;
    EXPECT_EQ(std::strtod(formatNumber(value).c_str(), nullptr), value)
        << want;  // reads back as the same double
  }
  // -0.0 == 0.0 is true, so the comparison in the loop can't notice a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(std::strtod(formatNumber(-0.0).c_str(), nullptr)));
}

// Numbers of the service configuration go through the reader as doubles and
// come out in the same shortest form.
TEST(JsonNumbers, ServiceNumbersReadAsDoubles) {
  // Integers get no special path: 9007199254740993 comes out as ...992, and 443.0 loses its
  // fraction.
  const std::pair<std::string, std::string> cases[] = {
      {"443", "443"},
      {"443.0", "443"},
      {"4.43e2", "443"},
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"-7", "-7"},
      {"1e21", "1e+21"},
      {"1E21", "1e+21"},
      {"100000000000000000000", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"0.00000010", "1e-7"},
      {"12345678901234567890", "12345678901234567000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"18446744073709551616", "18446744073709552000"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"0.1", "0.1"},
  };
  for (const auto& [in, want] : cases) {
    std::string err;
    std::string out = hardenXray(R"({"outbounds":[{"n":)" + in + "}]}", "proxy", false, err);
    ASSERT_EQ(err, "") << in;
    // The line break and indentation tie the match to the field inside the outbound. The comma
    // after the number rules out a longer one, so "443" doesn't match 4430; it also relies on
    // another member following "n".
    EXPECT_NE(out.find("\n      \"n\": " + want + ",\n"), std::string::npos) << in << " -> " << out;
  }
}
