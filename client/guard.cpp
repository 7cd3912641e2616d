/*
 * Builds the leak guard as plain data and applies nothing itself: guardRuleset gives the text for
 * nft, guardFilters the list for the Windows Filtering Platform. Each first checks the parts of
 * GuardSetup it relies on and returns an empty result with err set when one does not fit. Both
 * forms share the private range lists and the same idea: narrow permits, local DNS blocked ahead
 * of the local network's permit, and a block for what is left. In the nft text the order of the
 * rules carries that precedence; in the filter list the weights do.
 */
#include "guard.h"

#include <cstdio>

#include "helper_request.h"

namespace {

// DHCP's server and client ports.
constexpr uint64_t dhcpServer = 67, dhcpClient = 68;
constexpr uint64_t dns = 53, dnsOverTls = 853;
constexpr uint64_t tcp = 6, udp = 17, icmpv6 = 58;
// Router solicitation, neighbour solicitation and advertisement.
constexpr uint64_t routerSolicit = 133, neighbourSolicit = 135, neighbourAdvert = 136;

// The separator goes in once out holds something, so the two IPv6 ranges become "fe80::/10,
// fc00::/7", ready to stand between the braces of an nft set.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Padded to eight digits, so 1 gives "0x00000001"; with the prefix and the closing null that is 11
// bytes of the 16.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The rules of one family's local network: its DNS dropped, the rest let through.
std::string privateRules(const char* family, const std::vector<std::string>& ranges) {
  std::string match = std::string(family) + " daddr { " + joined(ranges) + " } ";
  // The drops must stay ahead of the accept: nft takes the first verdict that matches, and an
  // accept placed first would let local DNS out.
  return "\t\t" + match + "meta l4proto { tcp, udp } th dport 53 drop\n" + "\t\t" + match +
         "tcp dport 853 drop\n" + "\t\t" + match + "accept\n";
}

// The filter of one hook. The output hook also takes the questions the dns
// chain redirected: the hook still names the device they were meant for, and
// the tunneled chain checks where they really go.
std::string chain(const char* hook, const GuardSetup& setup) {
  std::string redirected = std::string(hook) == "output" ? "\t\tct status dnat ip daddr " +
                                                               setup.dns + " th dport 53 accept\n"
                                                         : "";
  // Order matters here. Loopback, the tunnel device and marked packets are accepted before any DNS
  // rule, so the core's own questions pass. The IPv6 DNS rejects precede the local ranges, so a
  // question to an fc00::/7 resolver is refused at once instead of vanishing in a drop. The policy
  // already drops what no rule accepts; the last rule adds a counter to it.
  return std::string("\tchain ") + hook + " {\n" + "\t\ttype filter hook " + hook +
         " priority filter; policy drop;\n" + "\t\toifname \"lo\" accept\n" + "\t\toifname \"" +
         setup.device + "\" accept\n" + "\t\tmeta mark " + hex(setup.mark) + " accept\n" +
         redirected + "\t\tmeta nfproto ipv6 udp dport 53 reject\n" +
         "\t\tmeta nfproto ipv6 tcp dport 53 reject with tcp reset\n" +
         "\t\tudp dport { 67, 68 } accept\n" +
         "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n" +
         privateRules("ip", guardPrivateRanges4()) + privateRules("ip6", guardPrivateRanges6()) +
         "\t\tcounter drop\n" + "\t}\n";
}

// Before the filter, a question sent to the LAN's resolver (or any other) is
// given the tunnel's resolver instead, whatever the system's resolver names;
// on its way out, one that the routing does not send through the tunnel is
// dropped.
std::string dnsChains(const GuardSetup& setup) {
  std::string device = "\"" + setup.device + "\"";
  std::string toResolver = "ip daddr " + setup.dns + " th dport 53";
  // Priority -100 runs ahead of the filter chains at 0, so these see the destination already
  // rewritten. The returns come before the dnat, which leaves loopback, tunnel and marked traffic
  // with the resolver it asked for.
  return std::string("\tchain dns {\n") +
         "\t\ttype nat hook output priority -100; policy accept;\n" + "\t\toifname { \"lo\", " +
         device + " } return\n" + "\t\tmeta mark " + hex(setup.mark) + " return\n" +
         "\t\tmeta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to " + setup.dns +
         "\n" + "\t}\n" + "\tchain tunneled {\n" +
         "\t\ttype filter hook postrouting priority filter; policy accept;\n" +
         "\t\tct status dnat " + toResolver + " oifname != " + device + " counter drop\n" + "\t}\n";
}

FilterCondition cond(FilterField field, uint64_t number, std::string text = "") {
  return {field, number, std::move(text)};
}

// The filters that hold for both families.
void commonFilters(FilterLayer layer, const GuardSetup& setup, uint64_t tunLuid,
                   std::vector<GuardFilter>& out) {
  // Weight 15 puts the core above the DNS blocks at 11, so it may reach a resolver on the local
  // network.
  out.push_back(
      {"core", layer, FilterAction::Permit, 15, {cond(FilterField::AppId, 0, setup.coreImage)}});
  // With LUID 0 there is nothing to match on, so the list has to be built again once the adapter
  // exists.
  if (tunLuid != 0)
    out.push_back(
        {"tunnel", layer, FilterAction::Permit, 14, {cond(FilterField::LocalInterface, tunLuid)}});
  out.push_back({"loopback", layer, FilterAction::Permit, 13, {cond(FilterField::Loopback, 0)}});
}

// The local network's DNS is blocked above its permit.
void privateFilters(FilterLayer layer, const std::vector<std::string>& ranges,
                    std::vector<GuardFilter>& out) {
  std::vector<FilterCondition> local;
  for (const auto& range : ranges) local.push_back(cond(FilterField::RemoteRange, 0, range));
  // Takes its argument by value and puts the ranges in front. As conditions on one field are
  // alternatives, the result reads: in one of the ranges, and also matching the added fields.
  auto with = [&](std::vector<FilterCondition> more) {
    more.insert(more.begin(), local.begin(), local.end());
    return more;
  };
  out.push_back({"local dns", layer, FilterAction::Block, 11,
                 with({cond(FilterField::Protocol, tcp), cond(FilterField::Protocol, udp),
                       cond(FilterField::RemotePort, dns)})});
  out.push_back(
      {"local dns over tls", layer, FilterAction::Block, 11,
       with({cond(FilterField::Protocol, tcp), cond(FilterField::RemotePort, dnsOverTls)})});
  out.push_back({"local network", layer, FilterAction::Permit, 10, local});
}

}  // namespace

// The name is pasted between quotes in the ruleset, so a quote, space or line break in it would
// change the rules' meaning. The limit of 15 is the kernel's 16-byte name field less its closing
// null.
bool isPlainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

const std::vector<std::string>& guardPrivateRanges4() {
  static const std::vector<std::string> ranges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                  "169.254.0.0/16"};
  return ranges;
}

const std::vector<std::string>& guardPrivateRanges6() {
  static const std::vector<std::string> ranges = {"fe80::/10", "fc00::/7"};
  return ranges;
}

std::string guardRuleset(const GuardSetup& setup, std::string& err) {
  err.clear();
  // Both values go into the text unescaped, so these checks must come before any of it is built.
  if (!isPlainInterfaceName(setup.device)) {
    err = "guard: not a plain interface name: " + setup.device;
    return "";
  }
  if (!isUnicastIPv4(setup.dns)) {
    err = "guard: not an IPv4 address: " + setup.dns;
    return "";
  }
  // The owner flag ties the table to the netlink socket that created it; the kernel removes the
  // table when that socket closes.
  return std::string("table inet ") + guardTable + " {\n\tflags owner\n" + chain("output", setup) +
         chain("forward", setup) + dnsChains(setup) + "}\n";
}

std::vector<GuardFilter> guardFilters(const GuardSetup& setup, uint64_t tunLuid, std::string& err) {
  err.clear();
  if (setup.coreImage.empty()) {
    err = "guard: no core program";
    return {};
  }
  std::vector<GuardFilter> out;
  for (FilterLayer layer : {FilterLayer::ConnectV4, FilterLayer::ConnectV6}) {
    commonFilters(layer, setup, tunLuid, out);
    if (layer == FilterLayer::ConnectV4) {
      // The two ports are alternatives, while the protocol must hold as well: UDP to 67 or to 68
      // passes.
      out.push_back({"dhcp",
                     layer,
                     FilterAction::Permit,
                     12,
                     {cond(FilterField::Protocol, udp), cond(FilterField::RemotePort, dhcpServer),
                      cond(FilterField::RemotePort, dhcpClient)}});
      privateFilters(layer, guardPrivateRanges4(), out);
    } else {
      // IPv6 finds routers and the link addresses of neighbours through these ICMPv6 messages, so
      // without this permit it would stall even on the local network.
      out.push_back(
          {"neighbour discovery",
           layer,
           FilterAction::Permit,
           12,
           {cond(FilterField::Protocol, icmpv6), cond(FilterField::IcmpType, routerSolicit),
            cond(FilterField::IcmpType, neighbourSolicit),
            cond(FilterField::IcmpType, neighbourAdvert)}});
      privateFilters(layer, guardPrivateRanges6(), out);
    }
    // No conditions means it matches everything, and weight 0 has it evaluated after all the
    // permits.
    out.push_back({"everything else", layer, FilterAction::Block, 0, {}});
  }
  // Each layer adds eight filters, or seven without a LUID, so the list holds 16 or 14.
  return out;
}
