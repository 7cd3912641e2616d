// What devcore takes from config.json: its two local inbounds, whether a TUN
// inbound is asked for and its settings, the node address outgoing traffic
// leaves from, the mark its outgoing sockets carry, the domains its routing
// sends to the direct outbound, and the fault a test account wants played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Inbound {
  std::string listen;
  uint16_t port = 0;  // 0: not configured
};

// The TUN inbound's settings devcore carries out when it runs as root.
struct TunSettings {
  std::string name = "xray0";          // "name"
  std::vector<std::string> addresses;  // "gateway": "10.8.0.1/24"
  std::vector<std::string> routes;     // "autoSystemRoutingTable": "0.0.0.0/1"
  int mtu = 1500;                      // "mtu"
};

struct CoreConfig {
  Inbound socks;
  Inbound http;
  bool tun = false;
  TunSettings tunSettings;
  uint32_t mark = 0;  // the first "streamSettings" -> "sockopt" -> "mark" of an outbound; 0: none
  std::string node;   // settings.vnext[0].address of the first outbound
  std::vector<std::string> directDomains;  // "domain:NAME" of rules to outboundTag "direct"
  std::string fault;  // NAME of the first user's email "devcoreFault:NAME", "" for none
};

// Reads the file at path; returns "" or what went wrong.
std::string readCoreConfig(const std::string& path, CoreConfig& out);
