#include "harden.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "guard.h"
#include "jsonscan.h"
#include "settings.h"

namespace {

// Deeper input is refused while reading, so that the recursive writer and
// the tree itself stay far from the end of any thread's stack.
constexpr size_t maxDepth = 10000;

// Builds the generic tree of the service configuration. Every number becomes
// a double: the reader reports "-0" as the signed integer 0 (an unsigned one
// would be plain "0"), which is the only case where the sign would be lost.
// Top-level members other than "outbounds" are checked but not kept: nothing
// reads them, and a service may send a large "routing".
struct TreeReader : nlohmann::json_sax<Json> {
  Json root;
  std::vector<Json*> open;        // containers not yet closed, innermost last; null: dropped
  Json* pendingMember = nullptr;  // the member slot named by the last key; null: dropped
  std::string err;

  Json* place(Json&& value) {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = open.back();
    if (!parent) return nullptr;
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    if (!pendingMember) return nullptr;
    *pendingMember = std::move(value);  // a repeated name: the last one wins
    return pendingMember;
  }
  bool scalar(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool openContainer(Json&& empty) {
    if (open.size() >= maxDepth) {
      err = "[json.exception.parse_error.101] parse error: nesting deeper than 10000 levels";
      return false;
    }
    open.push_back(place(std::move(empty)));
    return true;
  }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override {
    return scalar(v == 0 ? -0.0 : static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }  // JSON text has none
  bool start_object(std::size_t) override { return openContainer(Json::object()); }
  bool key(string_t& name) override {
    bool dropped = !open.back() || (open.size() == 1 && name != "outbounds");
    pendingMember = dropped ? nullptr : &(*open.back())[name];
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return openContainer(Json::array()); }
  bool end_array() override {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    err = ex.what();
    return false;
  }
};

// Only "outbounds" and its first element are read; a number too large for a
// double elsewhere is no reason to refuse the configuration.
bool isRead(const JsonPath& path) {
  return path.empty() || (path[0] == "outbounds" && (path.size() == 1 || path[1] == "0"));
}

// One JSON value into a tree whose top is an object; null reads as {}.
Json readConfig(std::string_view raw, std::string& err) {
  std::string text;
  // Invalid text goes to the reader as it is, for the reader's own message.
  if (forStrictReader(raw, isRead, text)) raw = text;
  TreeReader reader;
  Json::sax_parse(raw.begin(), raw.end(), &reader);
  if (!reader.err.empty()) {
    err = reader.err;
    return {};
  }
  if (reader.root.is_null()) return Json::object();
  if (!reader.root.is_object()) {
    err = std::string("[json.exception.type_error.302] type must be object, but is ") +
          reader.root.type_name();
    return {};
  }
  return std::move(reader.root);
}

// Moves out the member `name` when it is an object; otherwise a new empty one.
Json takeObject(Json& parent, const char* name) {
  auto it = parent.find(name);
  if (it != parent.end() && it->is_object()) return std::move(*it);
  return Json::object();
}

Json localInbounds(bool tun) {
  Json inbounds = Json::array({
      {{"listen", "127.0.0.1"},
       {"port", 10808},
       {"protocol", "socks"},
       {"settings", {{"auth", "noauth"}, {"udp", true}}},
       {"tag", "socks-in"}},
      {{"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}, {"tag", "http-in"}},
  });
  if (tun) {
    inbounds.push_back({
        {"protocol", "tun"},
        {"settings",
         {{"autoOutboundsInterface", "auto"},
          {"autoSystemRoutingTable", Json::array({"0.0.0.0/1", "128.0.0.0/1"})},
          {"dns", Json::array({guardTunDns[0], guardTunDns[1]})},
          {"gateway", Json::array({"10.8.0.1/24"})},
          {"mtu", 1400},
          {"name", guardTunDevice}}},
        {"sniffing", {{"destOverride", Json::array({"http", "tls", "quic"})}, {"enabled", true}}},
        {"tag", "tun-in"},
    });
  }
  return inbounds;
}

Json directRule(const char* match, Json list) {
  return {{match, std::move(list)}, {"outboundTag", "direct"}, {"type", "field"}};
}

Json routingRules(const std::string& mode) {
  Json rules = Json::array({directRule("ip", Json::array({"geoip:private"}))});
  if (mode == "foreign") {
    rules.push_back(directRule("ip", Json::array({"geoip:ru"})));
    rules.push_back(
        directRule("domain", Json::array({"geosite:category-gov-ru", "domain:ru", "domain:su",
                                          "domain:xn--p1ai", "full:" + settings().serviceDomain})));
  }
  return rules;
}

// In the TUN form the leak guard lets out only the core's own sockets, known
// by this mark.
Json markedSockets() {
  return {{"mark", guardMark}};
}

// The service's first outbound, moved out of its configuration; null with err
// set when there is none to use.
Json serviceOutbound(std::string_view raw, std::string& err) {
  err.clear();
  Json service = readConfig(raw, err);
  if (!err.empty()) return nullptr;
  auto outbounds = service.find("outbounds");
  if (outbounds == service.end() || !outbounds->is_array() || outbounds->empty()) {
    err = "нет outbound";
    return nullptr;
  }
  if (!outbounds->front().is_object()) {
    err = "плохой outbound";
    return nullptr;
  }
  return std::move(outbounds->front());
}

// The proxy reaches the node by REALITY over TCP with the same client
// fingerprint everywhere; in the TUN form its sockets carry the guard's mark.
void fixStream(Json& stream, Json reality, bool tun) {
  stream["network"] = "tcp";
  stream["security"] = "reality";
  reality["fingerprint"] = "chrome";
  reality["spiderX"] = "/";
  stream["realitySettings"] = std::move(reality);
  stream.erase("sockopt");
  if (tun) stream["sockopt"] = markedSockets();
}

// The first server is always the node.
void pinServer(Json& server) {
  server["address"] = settings().nodeAddress;
  if (!server.contains("port")) server["port"] = 443;
}

// config.json around the proxy outbound: the local inbounds, the mode's
// routing, the log and the direct outbound.
std::string assemble(Json proxy, const std::string& mode, bool tun) {
  proxy["tag"] = "proxy";
  Json config = {
      {"inbounds", localInbounds(tun)},
      {"log", {{"loglevel", "warning"}}},
      {"outbounds", Json::array()},
      {"routing", {{"domainStrategy", "IPIfNonMatch"}, {"rules", routingRules(mode)}}},
  };
  // Moved, not copied: the service's outbound may be deeply nested.
  config["outbounds"].push_back(std::move(proxy));
  Json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
  if (tun) direct["streamSettings"] = {{"sockopt", markedSockets()}};
  config["outbounds"].push_back(std::move(direct));
  return encodeIndented(config);
}

const Json* member(const Json& parent, const char* name) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(name);
  return it == parent.end() ? nullptr : &*it;
}

bool isString(const Json& v) {
  return v.is_string();
}

bool isWholeIn(const Json& v, double low, double high) {
  if (!v.is_number()) return false;
  double n = v.get<double>();
  return n >= low && n <= high && n == static_cast<double>(static_cast<long long>(n));
}

bool isLevel(const Json& v) {
  return isWholeIn(v, 0, 4294967295.0);
}

bool isPort(const Json& v) {
  return isWholeIn(v, 1, 65535);
}

using Allowed = std::initializer_list<std::pair<const char*, bool (*)(const Json&)>>;

// The members of `from` that `allowed` names, each only with a value of its type.
Json pick(const Json* from, Allowed allowed) {
  Json out = Json::object();
  for (const auto& [name, fits] : allowed) {
    const Json* value = from ? member(*from, name) : nullptr;
    if (value && fits(*value)) out[name] = *value;
  }
  return out;
}

// The node's server as root's core gets it: the node's address, the service's
// port (443 when it names none) and of each user only its own members. A port
// that is no port number is refused.
Json rootServer(const Json& given, std::string& err) {
  Json server = {{"users", Json::array()}};
  if (const Json* port = member(given, "port")) {
    if (!isPort(*port)) {
      err = "плохой outbound";
      return nullptr;
    }
    server["port"] = *port;
  }
  pinServer(server);
  const Json* users = member(given, "users");
  if (!users || !users->is_array()) return server;
  for (const Json& user : *users) {
    if (!user.is_object()) continue;
    server["users"].push_back(pick(&user, {{"email", isString},
                                           {"encryption", isString},
                                           {"flow", isString},
                                           {"id", isString},
                                           {"level", isLevel}}));
  }
  return server;
}

// Root's proxy outbound, built from the listed members of the service's: a
// VLESS client of the node over REALITY and nothing that names a file, a log,
// another server or a proxy.
Json rootProxy(const Json& given, bool tun, std::string& err) {
  const Json* protocol = member(given, "protocol");
  const Json* settingsObject = member(given, "settings");
  const Json* vnext = settingsObject ? member(*settingsObject, "vnext") : nullptr;
  if (!protocol || *protocol != "vless" || !vnext || !vnext->is_array() || vnext->empty() ||
      !vnext->front().is_object()) {
    err = "плохой outbound";
    return nullptr;
  }
  Json server = rootServer(vnext->front(), err);
  if (!err.empty()) return nullptr;
  const Json* stream = member(given, "streamSettings");
  Json reality = pick(stream ? member(*stream, "realitySettings") : nullptr,
                      {{"publicKey", isString}, {"serverName", isString}, {"shortId", isString}});
  Json proxy = {{"protocol", "vless"}, {"settings", {{"vnext", Json::array({std::move(server)})}}}};
  fixStream(proxy["streamSettings"], std::move(reality), tun);
  return proxy;
}

}  // namespace

void pinVnext(Json& outbound) {
  if (!outbound.is_object()) return;
  auto s = outbound.find("settings");
  if (s == outbound.end() || !s->is_object()) return;
  auto vnext = s->find("vnext");
  if (vnext == s->end() || !vnext->is_array() || vnext->empty()) return;
  Json& server = vnext->front();
  if (server.is_object()) pinServer(server);
}

std::string hardenXray(std::string_view raw, const std::string& mode, bool tun, std::string& err) {
  Json proxy = serviceOutbound(raw, err);
  if (!err.empty()) return {};
  Json stream = takeObject(proxy, "streamSettings");
  pinVnext(proxy);
  fixStream(stream, takeObject(stream, "realitySettings"), tun);
  proxy["streamSettings"] = std::move(stream);
  return assemble(std::move(proxy), mode, tun);
}

std::string hardenXrayForRoot(std::string_view raw, const std::string& mode, bool tun,
                              std::string& err) {
  Json given = serviceOutbound(raw, err);
  if (!err.empty()) return {};
  Json proxy = rootProxy(given, tun, err);
  if (!err.empty()) return {};
  return assemble(std::move(proxy), mode, tun);
}
