#include "connect.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "api.h"
#include "appdir.h"
#include "core.h"
#include "filewrite.h"
#include "harden.h"
#include "http.h"
#include "jsonscan.h"
#include "link_steps.h"
#include "platform.h"
#include "provision.h"
#include "proxy.h"
#include "route.h"
#include "settings.h"
#include "text.h"
#include "tunnel.h"
#include "watch.h"

namespace {

// The exact bytes of the reply's "xray" member (names matched without regard
// to case, the last one in the document winning); false when the body is not
// one JSON value or is neither an object nor null.
bool readXrayMember(const std::string& body, std::string& xray) {
  JsonTop top = findRawMember(body, "xray", xray);
  return top == JsonTop::Object || top == JsonTop::Null;
}

// One connect runs (on its route's one worker) and one waits behind it; a
// further one is refused at once.
constexpr int connectsAdmitted = 2;
std::atomic<int> admitted{0};

bool admit() {
  int n = admitted;
  while (n < connectsAdmitted) {
    if (admitted.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

struct Admission {
  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { --admitted; }
};

std::string errorBody(const std::string& message) {
  return encodeCompact({{"error", message}});
}

bool needAdmin(Prepared& r, const std::string& message) {
  r.status = 403;
  r.body = encodeCompact({{"error", message}, {"needAdmin", true}});
  return false;
}

bool refuse(Prepared& r, int status, const std::string& message) {
  r.status = status;
  r.body = errorBody(message);
  return false;
}

// The service's "xray" member, or false with the answer set: a service
// that cannot be reached, a reply over the cap, a status relayed or refused,
// a reply that is not a configuration.
bool fetchConfig(const std::string& authorization, const CancelCheck& cancelled, Prepared& r,
                 std::string& xray) {
  HttpResponse res;
  GetOptions options{{{"Authorization", authorization}}, settings().serviceLimits, cancelled};
  std::string err = httpGet(settings().serviceBaseURL + "/api/config", options, res);
  if (!err.empty()) return refuse(r, 502, (res.tooLarge ? "api: reply " : "api: ") + err);
  // An informational status, or one outside HTTP's range, cannot be relayed.
  if (res.status < 200 || res.status > 599)
    return refuse(r, 502, "api: unexpected status " + std::to_string(res.status));
  if (res.status != 200) {
    r.status = res.status;
    r.body = std::move(res.body);
    r.raw = true;
    return false;
  }
  if (!readXrayMember(res.body, xray) || xray.empty()) return refuse(r, 500, "плохой config");
  return true;
}

// Everything before the machine is changed, step by step until one fails.
bool prepare(const Prepare& p, const CancelCheck& cancelled, Prepared& r) {
  std::string xray;
  if (!fetchConfig(p.authorization, cancelled, r, xray) || cancelled()) return false;
  if (p.mode != "proxy" && !platform::hasAdmin())
    return needAdmin(r, "Для этого режима нужны права администратора");
  RouteProbe probe = physicalRoute();
  if (probe.otherVPN && !platform::hasAdmin())
    return needAdmin(r, "Чтобы ходить в Хельсинки мимо другого VPN, нужны права администратора");
  CoreSource source{xray, p.mode, p.mode != "proxy" && platform::hasAdmin() && !probe.otherVPN};

  std::string err;
  std::string config = hardenXray(xray, p.mode, source.tun, err);
  if (!err.empty()) return refuse(r, 500, err);
  std::string beforeIP = fetchIP("", err, cancelled);

  std::string dir = appDir();
  std::string cfgPath = joinPath(dir, "config.json");
  if (cancelled()) return false;
  if (err = writeFile(cfgPath, config, 0600); !err.empty()) return refuse(r, 500, err);
  std::string bin = ensureXray(dir, err, cancelled);
  if (cancelled()) return false;
  if (!err.empty()) return refuse(r, 500, "xray: " + err);
  if (source.tun) {
    err = ensureWintun(dir, cancelled);
    if (cancelled()) return false;
    if (!err.empty()) return refuse(r, 500, "wintun: " + err);
  }
  killStrayXray();
  r.conn = {dir, bin, cfgPath, config, beforeIP, source};
  r.gateway = probe.gateway;
  return true;
}

// The form without TUN, written over the TUN form's configuration.
std::optional<platform::Process> startWithoutTun(Connection& c, const CancelCheck& cancelled,
                                                 std::string& err) {
  std::string plain = hardenXray(c.source.xray, c.source.mode, false, err);
  if (!err.empty()) return std::nullopt;
  writeFile(c.cfgPath, plain, 0600);
  c.config = plain;
  killStrayXray();
  c.source.tun = false;
  return launchCore(c, c.source, cancelled, err);
}

// Removes the node route; the pin when the kernel still holds it.
Pin removePin(const Pin& pin) {
  if (pin.node.empty()) return {};
  unpinNodeRoute(pin.node);
  return platform::hostRoutePresent(pin.node, pin.gateway) ? pin : Pin{};
}

}  // namespace

Prepared prepareConnection(const Prepare& p, const CancelCheck& cancelled) {
  Prepared r;
  r.gen = p.gen;
  prepare(p, cancelled, r);
  return r;
}

// The TUN form that fails is dropped alone: the node route stays pinned and
// the connect goes on without TUN, "connecting" throughout.
Started startConnection(const Start& s, ProxySwitch& proxy, const CancelCheck& cancelled) {
  Started r;
  r.gen = s.gen;
  Connection c = s.conn;
  if (!s.gateway.empty()) {
    r.pin = {settings().nodeAddress, s.gateway};
    pinNodeRoute(r.pin.node, r.pin.gateway);
  }
  std::string err;
  // Nothing leaves outside the tunnel from before the TUN form's core starts;
  // a guard that cannot be had is no TUN form.
  if (c.source.tun) err = platform::raiseGuard(guardFor(c));
  if (err.empty()) r.core = launchCore(c, c.source, cancelled, err);
  if (err.empty() && c.source.tun) err = openTunPath(c, cancelled);
  if (!err.empty() && c.source.tun && !cancelled()) {
    // The TUN form's core and its guard alone go; the connection goes on
    // without them.
    if (r.core) platform::killProcess(*r.core);
    platform::lowerGuard();
    err.clear();
    r.core = startWithoutTun(c, cancelled, err);
  }
  r.tun = c.source.tun;
  r.config = c.config;
  // A core that never listened stays in the result for the teardown.
  if (!err.empty()) {
    r.status = 500;
    r.body = errorBody(startFailureText(err));
  } else if (!c.source.tun && !cancelled()) {
    if (err = proxy.set(true); !err.empty()) {
      r.status = 500;
      r.body = errorBody("прокси: " + err);
    }
  }
  return r;
}

// The guard goes last: nothing leaves outside the tunnel until the core, the
// route and the proxy are gone. A connection lost for good keeps it.
TornDown tearDownConnection(const Teardown& t, ProxySwitch& proxy) {
  if (t.core) platform::killProcess(*t.core);
  Pin left = removePin(t.pin);
  TornDown r{proxy.restoreSaved(), left};
  if (!t.keepGuard) platform::lowerGuard();
  if (t.killStrays) killStrayXray();
  return r;
}

void undoStart(const Undo& u) {
  if (u.core) platform::killProcess(*u.core);
  if (!u.pin.node.empty()) unpinNodeRoute(u.pin.node);
  if (u.guard) platform::lowerGuard();
}

namespace {

// However a connect goes, its every step has a limit; these are beyond all
// of them together.
constexpr auto connectAnswerWait = std::chrono::minutes(15);
constexpr auto disconnectAnswerWait = std::chrono::minutes(1);

Answer noAnswer() {
  return {0, 504, errorBody("нет ответа"), false};
}

void writeAnswer(Reply& reply, const Answer& a) {
  if (a.raw) {
    reply.status = a.status;
    reply.body = a.body;
  } else {
    writeJSONText(reply, a.status, a.body);
  }
}

}  // namespace

// Runs on the I/O thread: the command is posted on arrival, in order, and
// its answer waited for by the route's worker.
void handleConnect(Engine& engine, const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  if (!admit()) return writeJSON(reply, 409, {{"error", "подключение уже идёт"}});
  auto admission = std::make_shared<Admission>();
  auto answer = engine.connect(req.header("Authorization"));
  reply.defer([answer, admission](Reply& r) {
    writeAnswer(r, answerWithin(answer, connectAnswerWait, noAnswer()));
  });
}

void handleDisconnect(Engine& engine, const Request&, Reply& reply) {
  auto answer = engine.disconnectAsync();
  reply.defer([answer](Reply& r) {
    writeAnswer(r, answerWithin(answer, disconnectAnswerWait, noAnswer()));
  });
}
