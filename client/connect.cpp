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

void answerError(Reply& reply, int status, const std::string& message) {
  writeJSON(reply, status, {{"error", message}});
}

void answerNeedAdmin(Reply& reply, const std::string& message) {
  writeJSON(reply, 403, {{"error", message}, {"needAdmin", true}});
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

// Ends a cancelled connect: once it has changed the machine, nothing it
// started stays. True when it was cancelled and has answered.
bool stopped(Engine& engine, const CancelMark& mark, Reply& reply, bool changedMachine) {
  if (!mark.cancelled()) return false;
  if (changedMachine) engine.disconnect();
  answerError(reply, 409, "подключение отменено");
  return true;
}

// The service's "xray" member, or false with the answer written: a service
// that cannot be reached, a reply over the cap, a status relayed or refused,
// a reply that is not a configuration.
bool fetchConfig(Engine& engine, const std::string& authorization, const CancelMark& mark,
                 Reply& reply, std::string& xray) {
  HttpResponse res;
  GetOptions options{{{"Authorization", authorization}}, settings().serviceLimits, mark.check()};
  std::string err = httpGet(settings().serviceBaseURL + "/api/config", options, res);
  if (stopped(engine, mark, reply, false)) return false;
  if (!err.empty()) {
    answerError(reply, 502, (res.tooLarge ? "api: reply " : "api: ") + err);
  } else if (res.status < 200 || res.status > 599) {
    // An informational status, or one outside HTTP's range, cannot be relayed.
    answerError(reply, 502, "api: unexpected status " + std::to_string(res.status));
  } else if (res.status != 200) {
    reply.status = res.status;
    reply.body = std::move(res.body);
  } else if (!readXrayMember(res.body, xray) || xray.empty()) {
    answerError(reply, 500, "плохой config");
  } else {
    return true;
  }
  return false;
}

// Starts the core, and once more without TUN when the TUN form
// would not start. Returns false when no core runs.
// The TUN form that fails is dropped alone: the node route stays pinned and
// the connect goes on, "connecting" throughout.
bool startCore(Engine& engine, CoreSource& source, const std::string& dir, const std::string& bin,
               const std::string& cfgPath, std::string& config, const CancelMark& mark) {
  if (engine.launchXray(dir, bin, cfgPath, config, source, mark.check(), source.tun).empty())
    return true;
  if (!source.tun || mark.cancelled()) return false;
  std::string err;
  std::string plain = hardenXray(source.xray, source.mode, false, err);
  if (err.empty()) writeFile(cfgPath, plain, 0600);
  if (err.empty()) config = plain;
  killStrayXray();
  CoreSource withoutTUN = {source.xray, source.mode, false};
  if (!engine.launchXray(dir, bin, cfgPath, config, withoutTUN, mark.check()).empty()) return false;
  source.tun = false;
  return true;
}

// Everything after the service's answer, under the lifecycle lock.
void buildConnection(Engine& engine, const std::string& xray, const CancelMark& mark,
                     Reply& reply) {
  // Route changes, sleep and the session's end matter only to a connection:
  // nothing watches them before the first.
  watchSystemEvents(engine);
  std::string mode = engine.mode();
  if (mode != "proxy" && !platform::hasAdmin()) {
    return answerNeedAdmin(reply, "Для этого режима нужны права администратора");
  }
  RouteProbe probe = physicalRoute();
  if (probe.otherVPN && !platform::hasAdmin()) {
    return answerNeedAdmin(reply,
                           "Чтобы ходить в Хельсинки мимо другого VPN, нужны права администратора");
  }
  CoreSource source{xray, mode, mode != "proxy" && platform::hasAdmin() && !probe.otherVPN};

  std::string err;
  std::string config = hardenXray(xray, mode, source.tun, err);
  if (!err.empty()) return answerError(reply, 500, err);
  std::string beforeIP = fetchIP("", err, mark.check());

  std::string dir = appDir();
  std::string cfgPath = joinPath(dir, "config.json");
  if (stopped(engine, mark, reply, false)) return;
  err = writeFile(cfgPath, config, 0600);
  if (!err.empty()) return answerError(reply, 500, err);
  std::string bin = ensureXray(dir, err, mark.check());
  if (stopped(engine, mark, reply, false)) return;
  if (!err.empty()) return answerError(reply, 500, "xray: " + err);
  if (source.tun) {
    err = ensureWintun(dir, mark.check());
    if (stopped(engine, mark, reply, false)) return;
    if (!err.empty()) return answerError(reply, 500, "wintun: " + err);
  }

  engine.disconnect();
  killStrayXray();
  if (stopped(engine, mark, reply, true)) return;
  engine.beginConnect();
  if (!probe.gateway.empty()) engine.pinNode(settings().nodeAddress, probe.gateway);
  bool started = startCore(engine, source, dir, bin, cfgPath, config, mark);
  if (stopped(engine, mark, reply, true)) return;
  if (!started) return answerError(reply, 500, "ядро не стартовало");

  if (!source.tun) {
    err = setProxy(true);
    if (!err.empty()) {
      engine.disconnect();
      return answerError(reply, 500, "прокси: " + err);
    }
  }
  err = verifyTunnel(beforeIP, mark.check());
  if (stopped(engine, mark, reply, true)) return;
  if (!err.empty()) {
    engine.disconnect();
    return answerError(reply, 502, err);
  }
  engine.markConnected({dir, bin, cfgPath, config, beforeIP, source});
  writeJSON(reply, 200, {{"connected", true}, {"mode", mode}, {"ok", true}});
}

void runConnect(Engine& engine, uint64_t ticket, const std::string& authorization,
                const CancelMark& mark, Reply& reply) {
  Engine::Turn turn(engine, ticket);
  // Again in its turn: a disconnect that came before it has run meanwhile.
  engine.admitConnect();
  // Whatever ends this connect before a connection is up leaves no
  // "connecting" behind.
  struct Settle {
    Engine& engine;
    ~Settle() { engine.connectFailed(); }
  } settle{engine};
  // A connect that waited behind another may have been cancelled meanwhile.
  if (stopped(engine, mark, reply, false)) return;
  // Already up as asked: the running core stays.
  if (std::string mode = engine.mode(); engine.upIn(mode))
    return writeJSON(reply, 200, {{"connected", true}, {"mode", mode}, {"ok", true}});
  std::string xray;
  if (!fetchConfig(engine, authorization, mark, reply, xray)) return;
  auto lifecycle = engine.lifecycle();
  if (stopped(engine, mark, reply, false)) return;
  buildConnection(engine, xray, mark, reply);
}

}  // namespace

// Runs on the I/O thread: notes the cancellation number on arrival and
// leaves the pipeline to its route's worker.
void handleConnect(Engine& engine, const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  CancelMark mark = engine.mark();
  if (!admit()) return answerError(reply, 409, "подключение уже идёт");
  auto admission = std::make_shared<Admission>();
  engine.admitConnect();
  uint64_t ticket = engine.takeTicket();
  reply.defer([&engine, ticket, authorization = req.header("Authorization"), mark,
               admission](Reply& r) { runConnect(engine, ticket, authorization, mark, r); });
}

void handleDisconnect(Engine& engine, const Request&, Reply& reply) {
  // On arrival: every connect that came before it stops, running or queued.
  engine.cancelConnects();
  uint64_t ticket = engine.takeTicket();
  reply.defer([&engine, ticket](Reply& r) {
    Engine::Turn turn(engine, ticket);
    auto lifecycle = engine.lifecycle();
    engine.disconnect();
    writeJSON(r, 200, {{"connected", false}, {"ok", true}});
  });
}
