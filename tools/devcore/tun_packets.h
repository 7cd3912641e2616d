// What devcore does with the packets that arrive on its TUN device: a DNS
// question to port 53, over UDP or over a TCP connection, gets its answer
// (dns.h) written back as the node's resolver would send it; everything else
// is dropped. TCP is served with just enough of it for the kernel at the
// other end: no retransmission (nothing is lost on the way through the
// device), no options but the MSS, a bounded table of connections.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

struct TcpSegment;  // a TCP segment as read from the device

struct TunCounts {
  uint64_t answers = 0;  // DNS questions answered
  uint64_t dropped = 0;  // packets not served, malformed questions among them
  bool operator==(const TunCounts& o) const { return answers == o.answers && dropped == o.dropped; }
};

class TunPackets {
 public:
  // mtu: the device's; no packet written back is larger.
  explicit TunPackets(int mtu);

  // The packets to write into the device in reply to one read from it.
  std::vector<std::string> handle(const uint8_t* packet, size_t size);

  const TunCounts& counts() const { return counts_; }

  // Most TCP connections kept at once; a new one pushes out the least
  // recently used.
  static constexpr size_t maxConnections = 64;

 private:
  struct Key {
    uint32_t peer, ours;
    uint16_t peerPort, ourPort;
    auto operator<=>(const Key&) const = default;
  };
  struct Connection {
    uint32_t iss = 0;       // our initial sequence number
    uint32_t sndNxt = 0;    // our next sequence number
    uint32_t rcvNxt = 0;    // the peer's next expected sequence number
    size_t segmentMax = 0;  // payload bytes per segment we send
    std::string buffer;     // received bytes not yet a whole question
    bool finSent = false;
    uint64_t used = 0;
  };

  // Whether the packet was served; what answers it goes to out.
  bool udp(uint32_t src, uint32_t dst, const uint8_t* p, size_t n, std::vector<std::string>& out);
  bool tcp(uint32_t src, uint32_t dst, const uint8_t* p, size_t n, std::vector<std::string>& out);
  void open(const Key& k, const TcpSegment& s, std::vector<std::string>& out);
  void established(const Key& k, Connection& c, const TcpSegment& s, std::vector<std::string>& out);
  void answerBuffered(const Key& k, Connection& c, std::vector<std::string>& out);
  void reset(const Key& k, const TcpSegment& s, std::vector<std::string>& out) const;
  std::string segment(const Key& k, uint32_t seq, uint32_t ack, uint8_t flags,
                      const std::string& data = "", uint16_t mss = 0) const;

  size_t mtu_;
  TunCounts counts_;
  std::map<Key, Connection> connections_;
  uint64_t clock_ = 0;
  std::mt19937 isnSource_{std::random_device{}()};
};
