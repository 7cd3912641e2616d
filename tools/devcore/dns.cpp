#include "dns.h"

#include <cctype>

namespace {

constexpr size_t headerSize = 12;
constexpr uint16_t typeA = 1;
constexpr uint16_t classIN = 1;
constexpr uint32_t ttlSeconds = 60;
constexpr uint32_t rangeBase = 0xc6120000;  // 198.18.0.0
constexpr uint32_t rangeSize = 1u << 17;    // a /15

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

struct Question {
  std::string name;  // dotted, lower case, without the final dot
  size_t end = 0;    // offset just past QTYPE and QCLASS
  uint16_t type = 0;
  uint16_t klass = 0;
};

// The one question after the header; false when it runs past the message,
// uses a compression pointer or is longer than a name may be.
bool readQuestion(const uint8_t* msg, size_t size, Question& q) {
  size_t at = headerSize, wire = 1;
  for (;;) {
    if (at >= size) return false;
    uint8_t len = msg[at++];
    if (len == 0) break;
    if (len > 63 || at + len > size || (wire += len + 1) > 255) return false;
    if (!q.name.empty()) q.name.push_back('.');
    for (size_t i = 0; i < len; ++i) q.name.push_back(static_cast<char>(std::tolower(msg[at + i])));
    at += len;
  }
  if (at + 4 > size) return false;
  q.type = get16(msg + at);
  q.klass = get16(msg + at + 2);
  q.end = at + 4;
  return true;
}

}  // namespace

uint32_t dnsAddressFor(const std::string& name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) {
    hash ^= static_cast<uint8_t>(std::tolower(c));
    hash *= 16777619u;
  }
  return rangeBase + 1 + hash % (rangeSize - 2);
}

std::optional<std::string> dnsAnswer(const uint8_t* query, size_t size) {
  if (size < headerSize) return std::nullopt;
  uint16_t flags = get16(query + 2);
  bool isQuery = (flags & 0x8000) == 0, standard = (flags & 0x7800) == 0;
  Question q;
  if (!isQuery || !standard || get16(query + 4) != 1 || !readQuestion(query, size, q))
    return std::nullopt;
  bool address = q.type == typeA && q.klass == classIN;
  std::string out(reinterpret_cast<const char*>(query), 2);  // the query's ID
  put16(out, 0x8000 | (flags & 0x0100) | 0x0080);            // QR, RD as asked, RA
  put16(out, 1);
  put16(out, address ? 1 : 0);
  put32(out, 0);  // no authority or additional records
  out.append(reinterpret_cast<const char*>(query) + headerSize, q.end - headerSize);
  if (address) {
    put16(out, 0xc000 | headerSize);  // the question's name
    put16(out, typeA);
    put16(out, classIN);
    put32(out, ttlSeconds);
    put16(out, 4);
    put32(out, dnsAddressFor(q.name));
  }
  return out;
}
