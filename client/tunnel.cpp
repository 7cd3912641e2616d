/*
 * Checks a new connection from outside and inside: fetchIP asks the echo service which address it
 * sees, and verifyTunnel compares the answers through the local proxies with the node's address
 * and the direct one. For the TUN form, awaitTunDevice polls the routes and resolveThroughTunnel
 * tries a name lookup. Failures come back as text, success as an empty string.
 */
#include "tunnel.h"

#include <chrono>
#include <thread>

#include "guard.h"
#include "http.h"
#include "platform.h"
#include "settings.h"
#include "text.h"

namespace {

constexpr const char* socksInbound = "socks5h://127.0.0.1:10808";
constexpr const char* httpInbound = "http://127.0.0.1:10809";

}  // namespace

std::string fetchIP(const std::string& proxy, std::string& err, const CancelCheck& cancelled) {
  OneCallOptions options;
  options.cancelled = cancelled;
  options.proxy = proxy;
  options.timeLimit = settings().echoTimeLimit;
  options.maxBody = 64;
  HttpResponse res;
  err = httpGetOnce(settings().echoURL, options, res);
  if (!err.empty()) return {};
  return std::string(trimSpace(std::string_view(res.body).substr(0, options.maxBody)));
}

std::string verifyTunnel(const std::string& beforeIP, const CancelCheck& cancelled) {
  std::string err;
  std::string via = fetchIP(socksInbound, err, cancelled);
  // The second attempt overwrites err, so an answer through either inbound is enough.
  if (!err.empty()) via = fetchIP(httpInbound, err, cancelled);
  if (!err.empty()) return "нет ответа от ноды. Нажми подключить ещё раз после запроса прав";
  // Leaving from the node's own address settles it without a direct probe.
  if (via == settings().nodeAddress) return {};

  std::string before = beforeIP;
  std::string direct = fetchIP("", err, cancelled);
  // A fresh direct answer replaces beforeIP, which may be out of date; if that probe fails,
  // beforeIP is still used. With neither known there is nothing to compare, and the connection is
  // accepted.
  if (err.empty() && !direct.empty()) before = direct;
  if (!before.empty() && before == via) {
    return "выход тот же (" + via + ") — маршрут до ноды не прописался";
  }
  return {};
}

namespace {

// A name whose answer the check waits for: the service's own, or any name
// when the service is reached by its address.
std::string checkedName() {
  const std::string& domain = settings().serviceDomain;
  // One ASCII letter makes it a name; a domain of digits and dots alone falls back to the
  // substitute.
  bool name = domain.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
              std::string::npos;
  return name ? domain : "example.com";
}

}  // namespace

std::string awaitTunDevice(const CancelCheck& cancelled) {
  constexpr auto deviceWait = std::chrono::seconds(5);
  auto until = std::chrono::steady_clock::now() + deviceWait;
  std::string err;
  // The routes are asked at least once, then about every 100 ms; on cancellation or after five
  // seconds the latest reason is returned.
  while (!(err = platform::tunRoutes(guardTunDevice, guardTunDns[0])).empty()) {
    if ((cancelled && cancelled()) || std::chrono::steady_clock::now() >= until)
      return "tun: " + err;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

std::string resolveThroughTunnel() {
  constexpr auto resolverWait = std::chrono::seconds(4);
  std::string err = platform::askSystemResolver(checkedName(), resolverWait);
  return err.empty() ? "" : "tun: " + err;
}
