/*
 * Loads a JSON file and fills a CoreConfig from it in four independent passes over the same parsed
 * root: inbounds, first outbound, socket mark, direct domains. The small lookup helpers check a
 * value's type before reading it, so a missing or mistyped member leaves the default in place
 * instead of failing the load. Errors come back as text, and they are limited to a file that
 * cannot be opened, a root that is not an object, and a result with no usable inbound. The passes
 * test fields of the output for their defaults, so callers should hand in a fresh CoreConfig.
 */
#include "config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

using Json = nlohmann::json;

namespace {

// An absent member, a non-string member and an empty string all come back as "", so callers cannot
// tell them apart.
std::string stringMember(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Inbound readInbound(const Json& in) {
  Inbound result;
  result.listen = stringMember(in, "listen");
  if (result.listen.empty()) result.listen = "127.0.0.1";
  auto port = in.find("port");
  // A port outside 1 to 65535 leaves 0, which readInbounds takes as still unset: after a socks
  // entry with port 70000, a later one with port 1080 is used, listen address included.
  if (port != in.end() && port->is_number_integer()) {
    auto n = port->get<int64_t>();
    if (n > 0 && n < 65536) result.port = static_cast<uint16_t>(n);
  }
  return result;
}

std::vector<std::string> stringList(const Json& obj, const char* name) {
  std::vector<std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

TunSettings readTun(const Json& in) {
  TunSettings tun;
  auto settings = in.find("settings");
  if (settings == in.end() || !settings->is_object()) return tun;
  // An empty name must not overwrite the default device name.
  if (std::string name = stringMember(*settings, "name"); !name.empty()) tun.name = name;
  tun.addresses = stringList(*settings, "gateway");
  tun.routes = stringList(*settings, "autoSystemRoutingTable");
  auto mtu = settings->find("mtu");
  // Outside 576 to 65535 the default of 1500 stays; the upper bound also makes the cast to int
  // lossless.
  if (mtu != settings->end() && mtu->is_number_integer() && mtu->get<int64_t>() >= 576 &&
      mtu->get<int64_t>() <= 65535)
    tun.mtu = static_cast<int>(mtu->get<int64_t>());
  return tun;
}

// The pointer refers into the parsed document, so it is valid only while root lives.
const Json* objectMember(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

void readMark(const Json& root, CoreConfig& out) {
  auto outbounds = root.find("outbounds");
  if (outbounds == root.end() || !outbounds->is_array()) return;
  for (const auto& o : *outbounds) {
    const Json* stream = objectMember(o, "streamSettings");
    const Json* sockopt = stream ? objectMember(*stream, "sockopt") : nullptr;
    if (!sockopt) continue;
    auto mark = sockopt->find("mark");
    // The parser stores non-negative integers as unsigned, so -1 fails the type test here. A mark
    // of 0 is passed over too, and the search goes on to the next outbound.
    if (mark != sockopt->end() && mark->is_number_unsigned() && mark->get<uint64_t>() > 0 &&
        mark->get<uint64_t>() <= 0xffffffffu) {
      out.mark = static_cast<uint32_t>(mark->get<uint64_t>());
      return;
    }
  }
}

void readDirectDomains(const Json& root, CoreConfig& out) {
  const Json* routing = objectMember(root, "routing");
  auto rules = routing ? routing->find("rules") : root.end();
  if (!routing || rules == routing->end() || !rules->is_array()) return;
  for (const auto& rule : *rules) {
    if (stringMember(rule, "outboundTag") != "direct") continue;
    // "domain:" is 7 characters, so "domain:example.com" yields "example.com". A bare "domain:" is
    // dropped, since an empty name would make isDirect accept hosts ending in a dot.
    for (const std::string& entry : stringList(rule, "domain"))
      if (entry.rfind("domain:", 0) == 0 && entry.size() > 7)
        out.directDomains.push_back(entry.substr(7));
  }
}

void readInbounds(const Json& root, CoreConfig& out) {
  auto inbounds = root.find("inbounds");
  if (inbounds == root.end() || !inbounds->is_array()) return;
  for (const auto& in : *inbounds) {
    std::string protocol = stringMember(in, "protocol");
    if (protocol == "socks" && out.socks.port == 0) out.socks = readInbound(in);
    if (protocol == "http" && out.http.port == 0) out.http = readInbound(in);
    // The flag, not the settings, marks the inbound as taken, so the first tun entry wins even
    // when it has no settings.
    if (protocol == "tun" && !out.tun) {
      out.tun = true;
      out.tunSettings = readTun(in);
    }
  }
}

// "devcoreFault:NAME" as the first user's email, which both rewrites keep.
std::string faultOf(const Json& server) {
  constexpr std::string_view prefix = "devcoreFault:";
  if (!server.is_object()) return "";
  auto users = server.find("users");
  if (users == server.end() || !users->is_array() || users->empty()) return "";
  // The emptiness test above is what makes index 0 valid; a const array is not bounds-checked
  // here.
  std::string email = stringMember((*users)[0], "email");
  return email.starts_with(prefix) ? email.substr(prefix.size()) : "";
}

void readFirstOutbound(const Json& root, CoreConfig& out) {
  auto outbounds = root.find("outbounds");
  if (outbounds == root.end() || !outbounds->is_array() || outbounds->empty()) return;
  const Json* settings = objectMember((*outbounds)[0], "settings");
  if (!settings) return;
  auto vnext = settings->find("vnext");
  if (vnext == settings->end() || !vnext->is_array() || vnext->empty()) return;
  out.node = stringMember((*vnext)[0], "address");
  out.fault = faultOf((*vnext)[0]);
}

}  // namespace

std::string readCoreConfig(const std::string& path, CoreConfig& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot open " + path;
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, malformed or empty text gives a discarded value, which the next
  // line reports along with roots such as an array.
  Json root = Json::parse(text.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return "config " + path + ": not a JSON object";
  readInbounds(root, out);
  readFirstOutbound(root, out);
  readMark(root, out);
  readDirectDomains(root, out);
  if (out.socks.port == 0 && out.http.port == 0 && !out.tun) return "config: no inbounds";
  return "";
}
