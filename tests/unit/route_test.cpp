// The probe line's parser, the probe's failures and the node route commands.
#include "route.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fake_platform.h"
#include "fake_route.h"

namespace {

// Feeds probe output and node addresses to the route code and checks the fields or commands that
// come out. parseProbeLine is tried directly, then through physicalRoute with a result planted in
// the fake platform. This text is the error expected whenever a line lacks an alias or a gateway.
const char* const noRoute = "нет маршрута по умолчанию";

struct ParseCase {
  std::string line;
  std::string alias, gateway;
  bool otherVPN;
  std::string error;
};

// The first # ends the names, and only a lone 1 after it sets the flag: #1 does, #11 and #1#0 do
// not. The first | splits the names, so a|b|c#0 gives a and b|c. The gateway need not look like an
// address. When either name is missing both come back empty, yet the flag is kept, as in eth0#1.
TEST(ParseProbeLine, Table) {
  const std::vector<ParseCase> cases = {
      {"Ethernet|192.168.1.1#0\n", "Ethernet", "192.168.1.1", false, ""},
      {"Ethernet|192.168.1.1#0\r\n", "Ethernet", "192.168.1.1", false, ""},
      {"  Wi-Fi 2|10.0.0.1#0  ", "Wi-Fi 2", "10.0.0.1", false, ""},
      {"#0", "", "", false, noRoute},
      {"#0\n", "", "", false, noRoute},
      {"#1", "", "", true, noRoute},
      {"eth0|10.0.0.1#1", "eth0", "10.0.0.1", true, ""},
      {"eth0|10.0.0.1#1\n", "eth0", "10.0.0.1", true, ""},
      {"eth0|10.0.0.1#11", "eth0", "10.0.0.1", false, ""},
      {"eth0|10.0.0.1# 1", "eth0", "10.0.0.1", false, ""},
      {"eth0|10.0.0.1#1#", "eth0", "10.0.0.1", false, ""},
      {"eth0|10.0.0.1#1#0", "eth0", "10.0.0.1", false, ""},
      {"eth0|10.0.0.1#", "eth0", "10.0.0.1", false, ""},
      {"eth0|10.0.0.1", "eth0", "10.0.0.1", false, ""},
      {"eth0|not an address#0", "eth0", "not an address", false, ""},
      {"a|b|c#0", "a", "b|c", false, ""},
      {"eth0#1", "", "", true, noRoute},
      {"|10.0.0.1#1", "", "", true, noRoute},
      {"eth0|#0", "", "", false, noRoute},
      {"|", "", "", false, noRoute},
      {"", "", "", false, noRoute},
      {"\n", "", "", false, noRoute},
      {"#", "", "", false, noRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    RouteProbe r = parseProbeLine(c.line);
    EXPECT_EQ(r.alias, c.alias);
    EXPECT_EQ(r.gateway, c.gateway);
    EXPECT_EQ(r.otherVPN, c.otherVPN);
    EXPECT_EQ(r.error, c.error);
  }
}

// Output of any shape gives either both names or the error, never a crash.
TEST(ParseProbeLine, AnyBytes) {
  // The fixed seed gives the same lines on every run, so a failure can be repeated.
  std::mt19937 rng(6);
  // The literal is split because \xd0 followed by a would be read as one longer hex escape. The
  // zero byte is added separately, since building a string from a literal stops at the first zero.
  const std::string alphabet = std::string(
                                   "|#01 \n\r\t\xff\xd0"
                                   "a.") +
                               '\0';
  for (int i = 0; i < 20000; ++i) {
    std::string line(rng() % 12, ' ');
    for (char& ch : line) ch = alphabet[rng() % alphabet.size()];
    RouteProbe r = parseProbeLine(line);
    bool named = !r.alias.empty() && !r.gateway.empty();
    ASSERT_EQ(r.error.empty(), named) << line;
  }
}

// The planted output is a valid line with the flag set, so empty fields here show that it is
// ignored once the probe reports an error.
TEST(PhysicalRoute, ProbeFailureGivesItsErrorAndNoFlag) {
  fake::setRouteProbe({"probe: exit status 1", 1, "eth0|10.0.0.1#1"});
  RouteProbe r = physicalRoute();
  EXPECT_EQ(r.error, "probe: exit status 1");
  EXPECT_EQ(r.alias, "");
  EXPECT_EQ(r.gateway, "");
  EXPECT_FALSE(r.otherVPN);
}

TEST(PhysicalRoute, ProbeLineIsParsed) {
  fake::setRouteProbe({"", 0, "eth0|192.168.7.1#1\n"});
  RouteProbe r = physicalRoute();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.alias, "eth0");
  EXPECT_EQ(r.gateway, "192.168.7.1");
  EXPECT_TRUE(r.otherVPN);
}

struct PinCase {
  std::string name;
  std::function<void()> act;
  std::vector<std::string> calls;
};

TEST(NodeRoute, Commands) {
  const std::vector<PinCase> cases = {
      {"pin deletes then adds",
       [] { pinNodeRoute("203.0.113.5", "192.168.1.1"); },
       {"route del 203.0.113.5", "route add 203.0.113.5 192.168.1.1"}},
      {"pin without gateway runs nothing", [] { pinNodeRoute("203.0.113.5", ""); }, {}},
      {"pin without node runs nothing", [] { pinNodeRoute("", "192.168.1.1"); }, {}},
      {"unpin deletes", [] { unpinNodeRoute("203.0.113.5"); }, {"route del 203.0.113.5"}},
      {"unpin without node runs nothing", [] { unpinNodeRoute(""); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's call log is shared by the cases, so it is emptied before each. The comparison
    // then covers the order and any extra command.
    fake::clearCalls();
    c.act();
    EXPECT_EQ(fake::calls(), c.calls);
  }
}

}  // namespace
