/*
 * Parses raw IPv4 packets, answers DNS questions in them and builds the reply packets by hand,
 * checksums included. handle sends each packet to udp or tcp; udp answers at once, while tcp keeps
 * a small state per connection, from open through established to the closing ACK. Bytes of a TCP
 * stream gather in the connection's buffer until answerBuffered finds whole questions. Replies
 * collect in the caller's vector in sending order, and sndNxt and rcvNxt must advance with each
 * one, since later segments are numbered from them.
 */
#include "tun_packets.h"

#include <algorithm>
#include <optional>

#include "dns.h"

namespace {

constexpr uint8_t protoTcp = 6;
constexpr uint8_t protoUdp = 17;
constexpr uint16_t dnsPort = 53;
constexpr size_t ipHeader = 20, udpHeader = 8, tcpHeader = 20;
constexpr uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
// The segment size TCP assumes when the peer's SYN carries no MSS option.
constexpr uint16_t defaultMss = 536;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Overwrites two bytes that must already exist, high byte first; bits of v above the low 16 are
// dropped.
void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 8 & 0xff);
  s[at + 1] = static_cast<char>(v & 0xff);
}

void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v >> 16);
  put16(s, at + 2, v & 0xffff);
}

// The ones' complement sum of data as 16-bit words, added to sum.
uint32_t addWords(uint32_t sum, const std::string& data) {
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t hi = static_cast<uint8_t>(data[i]);
    // An odd last byte is padded with a zero low byte: 61 62 63 adds 0x6162 and 0x6300.
    uint32_t lo = i + 1 < data.size() ? static_cast<uint8_t>(data[i + 1]) : 0;
    sum += hi << 8 | lo;
  }
  return sum;
}

// Adds the carries back into the low 16 bits, then inverts. 0x1fffe becomes 0xfffe + 1 = 0xffff,
// so the result is 0.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// The UDP or TCP checksum of segment, whose checksum field is zero, over the
// pseudo header.
uint16_t transportChecksum(uint32_t src, uint32_t dst, uint8_t proto, const std::string& segment) {
  // The pseudo header is both addresses, the protocol and the segment length, added as 16-bit
  // words; the order does not matter to the sum.
  uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto +
                 static_cast<uint32_t>(segment.size());
  return fold(addWords(sum, segment));
}

// segment behind an IPv4 header from src to dst; its checksum field, at
// checksumAt, is filled in here.
std::string ipv4Packet(uint32_t src, uint32_t dst, uint8_t proto, std::string segment,
                       size_t checksumAt) {
  uint16_t sum = transportChecksum(src, dst, proto, segment);
  if (proto == protoUdp && sum == 0) sum = 0xffff;  // 0 would mean "no checksum"
  put16(segment, checksumAt, sum);
  std::string ip(ipHeader, '\0');
  ip[0] = 0x45;
  put16(ip, 2, static_cast<uint32_t>(ipHeader + segment.size()));
  put16(ip, 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = static_cast<char>(proto);
  put32(ip, 12, src);
  put32(ip, 16, dst);
  // Comes last because it covers all the fields above, with its own two bytes still zero.
  put16(ip, 10, fold(addWords(0, ip)));
  return ip + segment;
}

// payload points into the packet that was parsed, so it is valid only as long as that buffer.
struct Ipv4 {
  uint32_t src = 0, dst = 0;
  uint8_t proto = 0;
  const uint8_t* payload = nullptr;
  size_t size = 0;
};

// An unfragmented IPv4 packet's header; false for anything else.
bool parseIpv4(const uint8_t* p, size_t n, Ipv4& ip) {
  if (n < ipHeader || p[0] >> 4 != 4) return false;
  size_t header = (p[0] & 0x0f) * 4u, total = get16(p + 2);
  // The total length must fit in what was read, and bytes beyond it are ignored below. 0x3fff
  // covers the more-fragments bit and the fragment offset; the don't-fragment bit, 0x4000, may be
  // set.
  if (header < ipHeader || total < header || total > n || (get16(p + 6) & 0x3fff) != 0)
    return false;
  ip = {get32(p + 12), get32(p + 16), p[9], p + header, total - header};
  return true;
}

// Sequence numbers compared modulo 2^32.
int32_t seqDiff(uint32_t a, uint32_t b) {
  // The signed result stays right across the wrap: 5 against 0xfffffffe gives 7, not a huge
  // negative distance.
  return static_cast<int32_t>(a - b);
}

}  // namespace

// Outside the unnamed namespace because the header declares it for TunPackets' private methods.
// data points into the packet read.
struct TcpSegment {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t mss = 0;  // 0: no MSS option
  const uint8_t* data = nullptr;
  size_t size = 0;
};

namespace {

// The TCP header's fields and its MSS option; false when it does not fit.
bool parseTcp(const uint8_t* p, size_t n, TcpSegment& s) {
  if (n < tcpHeader) return false;
  size_t header = (p[12] >> 4) * 4u;
  if (header < tcpHeader || header > n) return false;
  s.srcPort = get16(p);
  s.dstPort = get16(p + 2);
  s.seq = get32(p + 4);
  s.ack = get32(p + 8);
  s.flags = p[13];
  for (size_t at = tcpHeader; at < header && p[at] != 0;) {
    if (p[at] == 1) {  // no-operation
      ++at;
      continue;
    }
    size_t len = at + 1 < header ? p[at + 1] : 0;
    // A length below 2 would never move the scan past the option. Bad options only end the scan;
    // the segment itself is still used.
    if (len < 2 || at + len > header) break;
    // The bytes 02 04 05 b4 give an MSS of 1460.
    if (p[at] == 2 && len == 4) s.mss = get16(p + at + 2);
    at += len;
  }
  s.data = p + header;
  s.size = n - header;
  return true;
}

}  // namespace

TunPackets::TunPackets(int mtu) : mtu_(static_cast<size_t>(mtu)) {}

std::vector<std::string> TunPackets::handle(const uint8_t* packet, size_t size) {
  std::vector<std::string> out;
  Ipv4 ip;
  // out may hold a packet even when served is false: a segment of an unknown connection is
  // answered with a reset and still counted as dropped.
  bool served = parseIpv4(packet, size, ip) &&
                ((ip.proto == protoUdp && udp(ip.src, ip.dst, ip.payload, ip.size, out)) ||
                 (ip.proto == protoTcp && tcp(ip.src, ip.dst, ip.payload, ip.size, out)));
  if (!served) ++counts_.dropped;
  return out;
}

bool TunPackets::udp(uint32_t src, uint32_t dst, const uint8_t* p, size_t n,
                     std::vector<std::string>& out) {
  // The datagram's own length field sets the question's size. A packet too short to have one gets
  // 0 and fails the next check.
  size_t len = n >= udpHeader ? get16(p + 4) : 0;
  if (len < udpHeader || len > n || get16(p + 2) != dnsPort) return false;
  std::optional<std::string> answer = dnsAnswer(p + udpHeader, len - udpHeader);
  if (!answer) return false;
  // A's and empty answers stay far below the smallest MTU a device is given.
  std::string reply(udpHeader, '\0');
  put16(reply, 0, dnsPort);
  put16(reply, 2, get16(p));
  put16(reply, 4, static_cast<uint32_t>(udpHeader + answer->size()));
  // Source and destination are swapped to send the answer back; 6 is the checksum's offset in the
  // UDP header.
  out.push_back(ipv4Packet(dst, src, protoUdp, reply + *answer, 6));
  ++counts_.answers;
  return true;
}

bool TunPackets::tcp(uint32_t src, uint32_t dst, const uint8_t* p, size_t n,
                     std::vector<std::string>& out) {
  TcpSegment s;
  if (!parseTcp(p, n, s) || s.dstPort != dnsPort) return false;
  Key k{src, dst, s.srcPort, s.dstPort};
  if (s.flags & rst) return connections_.erase(k) > 0;
  if ((s.flags & (syn | ack)) == syn) {
    open(k, s, out);
    return true;
  }
  auto it = connections_.find(k);
  // From here on a segment needs ACK without SYN. One that belongs to no connection gets a reset;
  // a known connection just ignores a wrong combination.
  if (it == connections_.end() || (s.flags & (syn | ack)) != ack) {
    if (it == connections_.end()) reset(k, s, out);
    return false;
  }
  Connection& c = it->second;
  c.used = ++clock_;
  // sndNxt is already past our FIN, so this ACK covers it. Segments with data or a FIN go on to
  // established, which may have to repeat a reply.
  if (c.finSent && s.ack == c.sndNxt && s.size == 0 && !(s.flags & fin)) {
    connections_.erase(it);  // the peer has both FINs: closed
    return true;
  }
  established(k, c, s, out);
  return true;
}

void TunPackets::open(const Key& k, const TcpSegment& s, std::vector<std::string>& out) {
  // An MTU of 1500 gives 1460; the cap is what the 16-bit option field can hold.
  uint16_t ourMss = static_cast<uint16_t>(std::min<size_t>(mtu_ - ipHeader - tcpHeader, 65535));
  auto it = connections_.find(k);
  // Same peer sequence number and nothing sent since our SYN-ACK: a repeated SYN. Any other SYN on
  // a known key replaces the old connection with a new one.
  if (it != connections_.end() && it->second.rcvNxt == s.seq + 1 &&
      it->second.sndNxt == it->second.iss + 1) {
    // The SYN again: the same SYN-ACK, so that a late first one still fits.
    out.push_back(segment(k, it->second.iss, it->second.rcvNxt, syn | ack, "", ourMss));
    return;
  }
  // Only a new key makes the table grow, so a replacement evicts nothing. The evicted peer is told
  // nothing now; its next ordinary segment gets a reset.
  if (it == connections_.end() && connections_.size() >= maxConnections) {
    connections_.erase(std::min_element(
        connections_.begin(), connections_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  Connection c;
  c.iss = isnSource_();
  // A SYN takes up one sequence number in each direction, hence both + 1.
  c.sndNxt = c.iss + 1;
  c.rcvNxt = s.seq + 1;
  c.segmentMax = std::min<size_t>(s.mss ? s.mss : defaultMss, ourMss);
  c.used = ++clock_;
  connections_[k] = c;
  out.push_back(segment(k, c.iss, c.rcvNxt, syn | ack, "", ourMss));
}

void TunPackets::established(const Key& k, Connection& c, const TcpSegment& s,
                             std::vector<std::string>& out) {
  int32_t behind = seqDiff(c.rcvNxt, s.seq);
  if (behind < 0) {  // a gap before it: ask again for what is missing
    out.push_back(segment(k, c.sndNxt, c.rcvNxt, ack));
    return;
  }
  // Counts the leading bytes already received. With rcvNxt 1000 and a segment of 30 bytes at 990,
  // old is 10, the last 20 bytes are appended and rcvNxt becomes 1020.
  size_t old = static_cast<size_t>(behind);
  if (old < s.size) {
    c.buffer.append(reinterpret_cast<const char*>(s.data) + old, s.size - old);
    c.rcvNxt += static_cast<uint32_t>(s.size - old);
  }
  // The FIN sits just after the data. If it was taken before, rcvNxt is past it and old is size +
  // 1, so a repeated FIN is not counted twice.
  bool finNew = (s.flags & fin) && old <= s.size && !c.finSent;
  if (finNew) ++c.rcvNxt;
  size_t before = out.size();
  // Answers go out before our FIN, because no data may follow it in the stream.
  answerBuffered(k, c, out);
  if (finNew) {
    out.push_back(segment(k, c.sndNxt++, c.rcvNxt, fin | ack));
    c.finSent = true;
  } else if (c.finSent && (s.flags & fin)) {
    // sndNxt - 1 is the number our FIN was first sent with.
    out.push_back(segment(k, c.sndNxt - 1, c.rcvNxt, fin | ack));  // the FIN-ACK again
  } else if (out.size() == before && s.size > 0) {
    out.push_back(segment(k, c.sndNxt, c.rcvNxt, ack));
  }
}

// Answers every whole question (a 2-byte length, then the message) buffered,
// in segments of at most the peer's MSS.
void TunPackets::answerBuffered(const Key& k, Connection& c, std::vector<std::string>& out) {
  while (c.buffer.size() >= 2) {
    size_t len = get16(reinterpret_cast<const uint8_t*>(c.buffer.data()));
    // An incomplete question stays buffered for the next segment: a length of 29 needs 31 bytes in
    // all.
    if (c.buffer.size() < 2 + len) return;
    auto answer = dnsAnswer(reinterpret_cast<const uint8_t*>(c.buffer.data()) + 2, len);
    // Removed before the answer is checked, so a malformed question is skipped and the ones behind
    // it are still served.
    c.buffer.erase(0, 2 + len);
    if (!answer) {
      ++counts_.dropped;
      continue;
    }
    ++counts_.answers;
    std::string framed(2, '\0');
    put16(framed, 0, static_cast<uint32_t>(answer->size()));
    framed += *answer;
    // The length prefix counts as stream data: 1200 framed bytes at a segmentMax of 536 go out as
    // 536, 536 and 128.
    for (size_t at = 0; at < framed.size(); at += c.segmentMax) {
      std::string part = framed.substr(at, c.segmentMax);
      out.push_back(segment(k, c.sndNxt, c.rcvNxt, ack | psh, part));
      c.sndNxt += static_cast<uint32_t>(part.size());
    }
  }
}

// A RST for a segment of no connection, as the peer can take it.
void TunPackets::reset(const Key& k, const TcpSegment& s, std::vector<std::string>& out) const {
  // The reset takes its sequence number from the peer's ACK. Without one it starts at 0 and
  // acknowledges all the segment occupied: 10 bytes and a FIN at 100 give 111.
  if (s.flags & ack) {
    out.push_back(segment(k, s.ack, 0, rst));
    return;
  }
  uint32_t length =
      static_cast<uint32_t>(s.size) + (s.flags & syn ? 1 : 0) + (s.flags & fin ? 1 : 0);
  out.push_back(segment(k, 0, s.seq + length, rst | ack));
}

std::string TunPackets::segment(const Key& k, uint32_t seq, uint32_t ackNo, uint8_t flags,
                                const std::string& data, uint16_t mss) const {
  size_t header = tcpHeader + (mss ? 4 : 0);
  std::string s(header, '\0');
  put16(s, 0, k.ourPort);
  put16(s, 2, k.peerPort);
  put32(s, 4, seq);
  put32(s, 8, ackNo);
  // The header length in 32-bit words goes in the upper four bits: 24 bytes with the MSS option
  // give 0x60.
  s[12] = static_cast<char>(header / 4 << 4);
  s[13] = static_cast<char>(flags);
  put16(s, 14, 65535);  // the window: every whole question is taken at once
  if (mss) {
    s[20] = 2;
    s[21] = 4;
    put16(s, 22, mss);
  }
  return ipv4Packet(k.ours, k.peer, protoTcp, s + data, 16);
}
