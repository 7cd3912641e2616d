// What the leak guard is made of: the nftables ruleset and the filter set of
// the Windows Filtering Platform, and the names a ruleset may carry.
#include "guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "golden.h"

namespace {

using F = FilterField;
// A condition carries its value either as a number (port, protocol, interface) or as text (address
// range, program path); the other one stays 0 or empty.
FilterCondition c(FilterField field, uint64_t number, std::string text = "") {
  return {field, number, std::move(text)};
}

// Takes the first list by value and appends the second, so the inputs stay unchanged. Joins the
// IPv4 filters with the IPv6 ones, in that order.
template <typename T>
std::vector<T> plus2(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(GuardName, PlainInterfaceNamesOnly) {
  // The name ends up between quotes in the ruleset, so a quote, backslash, brace or line break
  // could change the rules around it. A leading dash and non-ASCII letters are refused too.
  const std::pair<const char*, bool> cases[] = {
      {"korvotun", true},
      {"xray0", true},
      {"utun10", true},
      {"wg_0.1-a", true},
      {"abcdefghijklmno", true},  // 15, the kernel's longest
      {"abcdefghijklmnop", false},
      {"", false},
      {"-x", false},
      {".", false},
      {"..", false},
      {"tun*", false},  // a wildcard in nft
      {"a\"b", false},
      {"a b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a;b", false},
      {"a\nb", false},
      {"a}b", false},
      {"тун", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(isPlainInterfaceName(name), plain) << name;
}

TEST(GuardRuleset, OneOwnedTableForBothFamiliesAndHooks) {
  std::string err;
  std::string text = guardRuleset(GuardSetup{}, err);
  ASSERT_EQ(err, "");
  const std::string name = "guard_ruleset.nft";
  // With the variable set the golden file is rewritten first, so the comparison below then passes.
  // The temporary stream closes at the end of this statement, before the file is read back.
  if (std::getenv("KORVO_UPDATE_GOLDEN")) std::ofstream(goldenPath(name)) << text;
  EXPECT_EQ(text, readGolden(name));
}

TEST(GuardRuleset, DeviceAndMarkComeFromTheSetup) {
  struct Case {
    GuardSetup setup;
    std::vector<std::string> lines;  // each must appear twice: output and forward
  };
  // The mark is written as eight hex digits: 1 becomes 0x00000001.
  const Case cases[] = {
      {{"tun7", 1, ""}, {"\t\toifname \"tun7\" accept\n", "\t\tmeta mark 0x00000001 accept\n"}},
      {{"xray0", 0xffffffff, ""},
       {"\t\toifname \"xray0\" accept\n", "\t\tmeta mark 0xffffffff accept\n"}},
  };
  for (const auto& c : cases) {
    std::string err;
    std::string text = guardRuleset(c.setup, err);
    ASSERT_EQ(err, "");
    for (const auto& line : c.lines) {
      size_t first = text.find(line);
      ASSERT_NE(first, std::string::npos) << line;
      // Searching from one past the first match finds the second copy, which the other hook needs.
      EXPECT_NE(text.find(line, first + 1), std::string::npos) << line;
    }
  }
}

TEST(GuardRuleset, RefusesADeviceThatIsNotAPlainName) {
  // Refusal means an empty ruleset together with a message, never a partial text.
  for (const char* device : {"", "tun\" accept; drop #", "tun0\n}", "a b", "x*"}) {
    std::string err;
    EXPECT_EQ(guardRuleset(GuardSetup{device, guardMark, ""}, err), "") << device;
    EXPECT_NE(err, "") << device;
  }
}

TEST(GuardFilters, PermitsAboveTheBlockForEachFamily) {
  const std::string core = "C:\\ProgramData\\Korvo\\S-1-5-21\\xray.exe";
  const auto v4 = FilterLayer::ConnectV4, v6 = FilterLayer::ConnectV6;
  const auto permit = FilterAction::Permit, block = FilterAction::Block;
  const std::vector<FilterCondition> local4 = {
      c(F::RemoteRange, 0, "10.0.0.0/8"), c(F::RemoteRange, 0, "172.16.0.0/12"),
      c(F::RemoteRange, 0, "192.168.0.0/16"), c(F::RemoteRange, 0, "169.254.0.0/16")};
  const std::vector<FilterCondition> local6 = {c(F::RemoteRange, 0, "fe80::/10"),
                                               c(F::RemoteRange, 0, "fc00::/7")};
  auto plus = [](std::vector<FilterCondition> a, std::vector<FilterCondition> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Builds the expected filters of one family in the order guardFilters must return them.
  auto family = [&](FilterLayer layer, bool withTunnel) {
    bool is4 = layer == v4;
    const auto& local = is4 ? local4 : local6;
    std::vector<GuardFilter> f = {{"core", layer, permit, 15, {c(F::AppId, 0, core)}}};
    // The tunnel permit exists only once the adapter has an identifier.
    if (withTunnel)
      f.push_back({"tunnel", layer, permit, 14, {c(F::LocalInterface, 0x1234000000000007)}});
    f.push_back({"loopback", layer, permit, 13, {c(F::Loopback, 0)}});
    if (is4)
      f.push_back({"dhcp",
                   layer,
                   permit,
                   12,
                   {c(F::Protocol, 17), c(F::RemotePort, 67), c(F::RemotePort, 68)}});
    else
      f.push_back(
          {"neighbour discovery",
           layer,
           permit,
           12,
           {c(F::Protocol, 58), c(F::IcmpType, 133), c(F::IcmpType, 135), c(F::IcmpType, 136)}});
    // Conditions on the same field are alternatives and different fields must all hold: any local
    // range, over TCP (6) or UDP (17), to port 53.
    f.push_back({"local dns", layer, block, 11,
                 plus(local, {c(F::Protocol, 6), c(F::Protocol, 17), c(F::RemotePort, 53)})});
    // Only TCP is listed here, as DNS over TLS runs on it.
    f.push_back({"local dns over tls", layer, block, 11,
                 plus(local, {c(F::Protocol, 6), c(F::RemotePort, 853)})});
    f.push_back({"local network", layer, permit, 10, local});
    f.push_back({"everything else", layer, block, 0, {}});
    return f;
  };
  struct Case {
    const char* name;
    // Zero means that the adapter does not exist yet; the set is then the same without its tunnel
    // filters, so the block already holds.
    uint64_t luid;
    std::vector<GuardFilter> want;
  };
  const Case cases[] = {
      {"adapter present", 0x1234000000000007, plus2(family(v4, true), family(v6, true))},
      {"adapter not made yet", 0, plus2(family(v4, false), family(v6, false))},
  };
  for (const auto& k : cases) {
    std::string err;
    std::vector<GuardFilter> got =
        guardFilters(GuardSetup{"korvotun", guardMark, core}, k.luid, err);
    EXPECT_EQ(err, "") << k.name;
    // Stops the case on a size mismatch, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), k.want.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], k.want[i]) << k.name << " " << i;
  }
}

TEST(GuardFilters, NeedTheCoreProgram) {
  std::string err;
  // The identifier is not zero, so the empty program path is the only thing lacking.
  EXPECT_TRUE(guardFilters(GuardSetup{"korvotun", guardMark, ""}, 7, err).empty());
  EXPECT_NE(err, "");
}
