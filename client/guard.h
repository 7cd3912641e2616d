// The leak guard of the TUN modes: a firewall that lets out only the tunnel,
// the core's own sockets, loopback, DHCP and neighbour discovery, and the
// local network (its DNS excepted), and dies with the process that holds it.
// This file builds what the guard consists of; platform.h raises and lowers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The mark the rewrite puts on every outbound of the TUN form; the guard lets
// packets that carry it pass.
inline constexpr uint32_t guardMark = 0x6b6f7276;
// The TUN device the rewrite names, so that the guard knows it in advance.
inline constexpr const char* guardTunDevice = "korvotun";
// The resolvers the TUN form's inbound names; the system's DNS questions are
// sent to the first, through the tunnel.
inline constexpr const char* guardTunDns[] = {"1.1.1.1", "8.8.8.8"};
// The client's own nftables table.
inline constexpr const char* guardTable = "korvo_guard";

struct GuardSetup {
  std::string device = guardTunDevice;  // the TUN device the core creates
  uint32_t mark = guardMark;            // Linux: the core's sockets carry it
  std::string coreImage;                // Windows: the core program's full path
  std::string dns = guardTunDns[0];     // Linux: where the system's DNS questions go
};

// True for a name the kernel would take for a network interface and that can
// stand quoted in a ruleset: 1 to 15 letters, digits, '-', '_' or '.', not
// starting with '-' or '.'.
bool isPlainInterfaceName(std::string_view name);

// The nftables ruleset (text for nft) that makes the guard table; "" with err
// set when the setup is refused. Besides the filter, the table sends every
// IPv4 DNS question that is neither the core's own nor bound for the tunnel
// or loopback to setup.dns, which the tunnel carries, and refuses IPv6 ones
// at once so that resolvers move on.
std::string guardRuleset(const GuardSetup& setup, std::string& err);

// The local network's ranges the guard lets through, DNS excepted.
const std::vector<std::string>& guardPrivateRanges4();
const std::vector<std::string>& guardPrivateRanges6();

// ---- the Windows Filtering Platform form ------------------------------------

enum class FilterLayer { ConnectV4, ConnectV6 };
enum class FilterAction { Permit, Block };
enum class FilterField {
  AppId,           // text: the program's full path
  LocalInterface,  // number: the interface's LUID
  Loopback,        // the connection's loopback flag is set
  Protocol,        // number: IP protocol (6 TCP, 17 UDP, 58 ICMPv6)
  RemotePort,      // number
  IcmpType,        // number
  RemoteRange,     // text: "address/prefix"
};

// Conditions of one filter on different fields must all hold; conditions on
// the same field are alternatives (as the platform evaluates them).
struct FilterCondition {
  FilterField field;
  uint64_t number = 0;
  std::string text;
  bool operator==(const FilterCondition&) const = default;
};

struct GuardFilter {
  std::string name;
  FilterLayer layer;
  FilterAction action;
  uint8_t weight;  // within the client's sublayer: higher is evaluated first
  std::vector<FilterCondition> conditions;
  bool operator==(const GuardFilter&) const = default;
};

// The filters of the guard for the core at setup.coreImage and the TUN adapter
// with LUID tunLuid (0 while the adapter does not exist: no filter for it).
// Empty with err set when the setup is refused.
std::vector<GuardFilter> guardFilters(const GuardSetup& setup, uint64_t tunLuid, std::string& err);
