#include "core.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "appdir.h"
#include "filewrite.h"
#include "provision.h"
#include "text.h"
#include "tunnel.h"

namespace {

constexpr const char* portTakenText = " занят другой программой";

constexpr auto attemptLimit = std::chrono::milliseconds(200);
constexpr auto attemptPause = std::chrono::milliseconds(150);
constexpr auto startLimit = std::chrono::seconds(8);
constexpr auto firstAttemptStep = std::chrono::milliseconds(5);

// One TCP connection attempt, abandoned after limit.
bool tryConnect(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec) return false;
  asio::ip::tcp::socket sock(io);
  bool done = false;
  bool ok = false;
  asio::async_connect(sock, endpoints, [&](const boost::system::error_code& e, const auto&) {
    done = true;
    ok = !e;
  });
  io.run_for(limit);
  if (!done) {
    sock.close(ec);
    io.restart();
    io.run();
  }
  sock.close(ec);
  return ok;
}

// The first attempt of a wait. A core started a moment ago cannot listen yet,
// so a refusal at once says nothing: until the attempt's time limit the
// connection is tried again every few milliseconds, and a core that opens its
// port meanwhile is seen then rather than after the pause.
bool firstAttempt(const std::string& host, const std::string& port,
                  std::chrono::steady_clock::time_point end) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (tryConnect(host, port, left)) return true;
    std::this_thread::sleep_for(firstAttemptStep);
  }
}

// How the core is started: its program, working folder, configuration,
// extra environment and, when elevated, the digest its bytes must have.
struct CoreStart {
  std::string bin, dir, cfgPath;
  std::vector<std::string> env;
  std::string digest;
};

// The bytes of a file this process extracted into the data folder, read
// through no link and checked against what it extracted; false when the
// file there is another.
bool verifiedBytes(const std::string& path, const std::string& want, std::string& bytes) {
  return readStateFile(path, bytes) && sha256Hex(bytes) == want;
}

// Root's own copies, in the administrators' folder, of the configuration the
// client wrote and the data files it extracted (on Windows the core and its
// driver too, started from there): the user can change the data folder's
// files at any moment, an elevated core must not read them. The core is
// pointed at the copies: working folder, configuration and asset location.
std::string adminCopies(const std::string& dir, const std::string& config, CoreStart& start) {
  std::vector<std::pair<std::string, std::string>> files = {{"config.json", config}};
  std::vector<std::string> names = {"geoip.dat", "geosite.dat"};
  if (coreRunsFromAdminFolder) names.insert(names.end(), {coreExeName, "wintun.dll"});
  for (const auto& name : names) {
    std::string path = joinPath(dir, name), want = verifiedCoreDigest(path), bytes;
    if (want.empty()) continue;  // not part of this release or not fetched
    if (!verifiedBytes(path, want, bytes)) return path + " is not the verified file";
    files.emplace_back(name, std::move(bytes));
  }
  std::string err;
  std::string folder = platform::writeAdminFiles(files, err);
  if (folder.empty()) return "admin folder: " + err;
  if (coreRunsFromAdminFolder) start.bin = joinPath(folder, coreExeName);
  start.dir = folder;
  start.cfgPath = joinPath(folder, "config.json");
  start.env = {"XRAY_LOCATION_ASSET=" + folder};
  return {};
}

}  // namespace

namespace {

// A TUN core without root: the helper starts it and answers once it listens.
std::optional<platform::Process> startHelperCore(const Connection& c, const CoreSource& source,
                                                 const CancelCheck& cancelled, std::string& err) {
  if (cancelled && cancelled()) return std::nullopt;
  auto child =
      platform::startAdminCore({c.bin, joinPath(c.dir, "geoip.dat"), joinPath(c.dir, "geosite.dat"),
                                joinPath(c.dir, "xray.log"), source.xray, source.mode, source.tun},
                               err);
  if (child && cancelled && cancelled()) {
    platform::killProcess(*child);
    return std::nullopt;
  }
  return child;
}

std::optional<platform::Process> startCore(const Connection& c, const CoreSource& source,
                                           const CancelCheck& cancelled, std::string& err) {
  if (!platform::isElevated() && source.tun) return startHelperCore(c, source, cancelled, err);
  CoreStart start{c.bin, c.dir, c.cfgPath, {}, ""};
  // Run as administrator, only the core this process extracted and checked,
  // on files no one but administrators can change.
  if (platform::isElevated()) {
    start.digest = verifiedCoreDigest(c.bin);
    if (start.digest.empty()) {
      err = c.bin + " is not the verified core";
      return std::nullopt;
    }
    if (err = adminCopies(c.dir, c.config, start); !err.empty()) return std::nullopt;
  }
  if (cancelled && cancelled()) return std::nullopt;
  // An unusable log is no reason to refuse the start: the output then goes
  // nowhere.
  return platform::startProcess({start.bin, "run", "-c", start.cfgPath}, start.dir,
                                joinPath(c.dir, "xray.log"), err, start.digest, start.env);
}

}  // namespace

// What answers on the core's ports must be the core: another program there
// would be handed the user's traffic.
std::string corePortsTaken(const platform::Process& core) {
  for (uint16_t port : {10808, 10809}) {
    if (platform::portTakenByOther(core, port))
      return "порт " + std::to_string(port) + portTakenText;
  }
  return "";
}

std::string startFailureText(const std::string& err) {
  return err.ends_with(portTakenText) ? err : "ядро не стартовало";
}

std::optional<platform::Process> launchCore(const Connection& c, const CoreSource& source,
                                            const CancelCheck& cancelled, std::string& err) {
  auto core = startCore(c, source, cancelled, err);
  if (!core) {
    if (err.empty()) err = "cancelled";
    return std::nullopt;
  }
  // A core that has exited will never listen: the wait ends with it.
  if (!waitPort("127.0.0.1:10808", startLimit,
                [&] { return (cancelled && cancelled()) || !platform::processRunning(*core); }))
    err = "ядро не слушает порт";
  if (err.empty()) err = corePortsTaken(*core);
  return core;
}

GuardSetup guardFor(const Connection& c) {
  GuardSetup setup;
  setup.coreImage = c.bin;
  // An elevated Windows client runs the administrators' folder's copy.
  if (coreRunsFromAdminFolder && platform::isElevated()) {
    std::string err, folder = platform::adminFolder(err);
    if (!folder.empty()) setup.coreImage = joinPath(folder, coreExeName);
  }
  return setup;
}

std::string openTunPath(const Connection& c, const CancelCheck& cancelled) {
  std::string err = awaitTunDevice(cancelled);
  // Raised again once the device exists, which Windows lets through by its
  // identity.
  if (err.empty()) err = platform::raiseGuard(guardFor(c));
  if (err.empty()) err = resolveThroughTunnel();
  return err;
}

bool waitPort(const std::string& addr, std::chrono::milliseconds d, const CancelCheck& cancelled) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + d;
  if (firstAttempt(host, port, std::min(start + attemptLimit, deadline))) return true;
  std::this_thread::sleep_for(attemptPause);
  while (std::chrono::steady_clock::now() < deadline && !(cancelled && cancelled())) {
    if (tryConnect(host, port, attemptLimit)) return true;
    std::this_thread::sleep_for(attemptPause);
  }
  return false;
}

void killStrayXray() {
  platform::endAdminStrays();
  // As administrator, only processes that run the core this process
  // extracted: the file at the path is the user's to change.
  std::string core = joinPath(appDir(), coreExeName);
  std::string digest = platform::isElevated() ? verifiedCoreDigest(core) : "";
  if (!platform::isElevated() || !digest.empty()) platform::killCoreProcesses(core, digest);
  // An elevated Windows client starts its core from the administrators'
  // folder: that copy is the file its strays run.
  if (coreRunsFromAdminFolder && platform::isElevated() && !digest.empty()) {
    std::string err, folder = platform::adminFolder(err);
    if (!folder.empty()) platform::killCoreProcesses(joinPath(folder, coreExeName), digest);
  }
}
