/*
 * Turns one message from the client into a HelperRequest, or into the text of a refusal. The body
 * is parsed as a JSON object, its id is taken, and its op is looked up in a table that fixes the
 * members allowed and the exact number of descriptors. Ops with arguments then go to a reader that
 * checks their types and values. Nothing is carried out here, and out is only complete when the
 * returned text is empty.
 */
#include "helper_request.h"

#include <array>
#include <set>

#include "guard.h"
#include "json.h"
#include "mode.h"

namespace {

struct OpShape {
  const char* name;
  HelperOp op;
  // Names what may appear, not what must: a member left out is caught by the op's reader, which
  // sees null where it wants a value.
  std::set<std::string> members;  // besides "id" and "op"
  size_t descriptors;
};

const std::array<OpShape, 8>& shapes() {
  static const std::array<OpShape, 8> all = {{
      {"hello", HelperOp::Hello, {}, 0},
      {"start", HelperOp::Start, {"config", "mode", "tun"}, startDescriptors},
      {"stop", HelperOp::Stop, {}, 0},
      {"pin", HelperOp::Pin, {"node"}, 0},
      {"unpin", HelperOp::Unpin, {"node"}, 0},
      {"strays", HelperOp::Strays, {}, 0},
      {"guard", HelperOp::Guard, {"device"}, 0},
      {"unguard", HelperOp::Unguard, {}, 0},
  }};
  return all;
}

// The member name of j; null when it is missing, never inserted.
const Json& member(const Json& j, const char* name) {
  // Static, so the reference handed back stays valid after the return.
  static const Json missing;
  auto it = j.find(name);
  return it == j.end() ? missing : *it;
}

std::string readStart(const Json& j, HelperRequest& out) {
  const Json &config = member(j, "config"), &mode = member(j, "mode"), &tun = member(j, "tun");
  // No conversions: a tun of 1 or "true" is refused, as is a missing one.
  if (!config.is_string() || !mode.is_string() || !tun.is_boolean())
    return "start: config and mode are text, tun true or false";
  out.config = config.get<std::string>();
  out.mode = mode.get<std::string>();
  out.tun = tun.get<bool>();
  if (!isRouteMode(out.mode)) return "start: unknown mode " + out.mode;
  // The configuration is JSON text inside a JSON string, so the outer parse has not checked it;
  // this tests syntax only and builds no tree.
  if (!Json::accept(out.config)) return "start: the configuration is not JSON";
  return {};
}

std::string readNode(const Json& j, HelperRequest& out) {
  const Json& node = member(j, "node");
  if (!node.is_string() || !isUnicastIPv4(node.get<std::string>()))
    return "node: not a unicast IPv4 address";
  out.node = node.get<std::string>();
  return {};
}

// The device ends up in a ruleset: a plain interface name only.
std::string readDevice(const Json& j, HelperRequest& out) {
  const Json& device = member(j, "device");
  if (!device.is_string() || !isPlainInterfaceName(device.get<std::string>()))
    return "device: not a plain interface name";
  out.device = device.get<std::string>();
  return {};
}

}  // namespace

bool isUnicastIPv4(std::string_view text) {
  unsigned parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (at >= text.size() || text[at++] != '.')) return false;
    size_t start = at;
    unsigned v = 0;
    // At most three digits are taken, so v stays below 1000 and cannot overflow. In "1.2.3.1234"
    // the last part reads 123, and the leftover "4" fails the length test at the end.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
      v = v * 10 + static_cast<unsigned>(text[at++] - '0');
    // No empty part, no leading zero (read as octal elsewhere), nothing above 255.
    if (at == start || v > 255 || (text[start] == '0' && at - start > 1)) return false;
    parts[i] = v;
  }
  return at == text.size() && parts[0] != 0 && parts[0] < 224;
}

std::string readHelperRequest(std::string_view body, size_t descriptors, HelperRequest& out) {
  // Clears what an earlier request left, so a refusal never carries a stale id.
  out = {};
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  // A negative, fractional or text id leaves 0, which counts as none.
  if (const Json& id = member(j, "id"); id.is_number_unsigned()) out.id = id.get<uint64_t>();
  if (out.id == 0) return "no request id";
  if (!member(j, "op").is_string()) return "no op";
  std::string op = member(j, "op").get<std::string>();
  for (const auto& shape : shapes()) {
    if (op != shape.name) continue;
    for (const auto& [name, value] : j.items()) {
      if (name != "id" && name != "op" && !shape.members.count(name))
        return op + ": unexpected member " + name;
    }
    if (descriptors != shape.descriptors)
      return op + ": " + std::to_string(shape.descriptors) + " descriptors expected, " +
             std::to_string(descriptors) + " came";
    out.op = shape.op;
    if (shape.op == HelperOp::Start) return readStart(j, out);
    if (shape.op == HelperOp::Pin || shape.op == HelperOp::Unpin) return readNode(j, out);
    if (shape.op == HelperOp::Guard) return readDevice(j, out);
    return {};
  }
  return "unknown op " + op;
}
