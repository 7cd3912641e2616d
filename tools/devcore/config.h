// What devcore takes from config.json: its two local inbounds, whether a TUN
// inbound is asked for, the node address outgoing traffic leaves from, and the
// fault a test account wants played.
#pragma once

#include <cstdint>
#include <string>

struct Inbound {
  std::string listen;
  uint16_t port = 0;  // 0: not configured
};

struct CoreConfig {
  Inbound socks;
  Inbound http;
  bool tun = false;
  std::string node;   // settings.vnext[0].address of the first outbound
  std::string fault;  // "devcoreFault" of the first outbound, "" for none
};

// Reads the file at path; returns "" or what went wrong.
std::string readCoreConfig(const std::string& path, CoreConfig& out);
