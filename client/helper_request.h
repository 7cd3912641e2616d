// What the client may ask of its root helper, and how a request is read. The
// helper trusts nothing it is sent: every request is read here, in full,
// before anything happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Start the core (with its four descriptors: the core program, geoip.dat,
// geosite.dat and the log to write), stop it, pin or unpin the node route,
// end the cores the helper started, raise or lower the leak guard, or say
// hello once it is up.
enum class HelperOp { Hello, Start, Stop, Pin, Unpin, Strays, Guard, Unguard };

struct HelperRequest {
  uint64_t id = 0;
  HelperOp op = HelperOp::Hello;
  std::string config;  // Start: the service's configuration, as it came
  std::string mode;    // Start: "proxy", "foreign" or "full"
  bool tun = false;    // Start
  std::string node;    // Pin, Unpin: a unicast IPv4 address
  std::string device;  // Guard: the TUN device, a plain interface name
};

// The descriptors a start comes with, in this order.
inline constexpr size_t startDescriptors = 4;
// The largest message either side sends: the service's configuration with room to spare.
inline constexpr size_t helperMessageLimit = 8u << 20;

// Reads one request from its JSON body and the number of descriptors that
// came with it; "" when it may be carried out, else why not. The id is read
// first, so a refusal can still name the request it answers (0 when none).
std::string readHelperRequest(std::string_view body, size_t descriptors, HelperRequest& out);

// True for a dotted-quad IPv4 address that names one host (not 0.0.0.0/8,
// multicast, reserved or broadcast).
bool isUnicastIPv4(std::string_view text);
