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

namespace {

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

std::string Engine::launchXray(const std::string& dir, const std::string& bin,
                               const std::string& cfgPath, const std::string& config,
                               const CoreSource& source, const CancelCheck& cancelled,
                               bool keepConnection) {
  if (std::string err = startXray(dir, bin, cfgPath, config, source, cancelled); !err.empty())
    return err;
  if (awaitXray(cancelled)) return {};
  if (keepConnection) {
    dropCoreOnly();
  } else {
    disconnect();
  }
  return "ядро не слушает порт";
}

void Engine::replaceCore(const platform::Process& child) {
  // Never lose a core: one still recorded is ended before it is replaced.
  if (xrayCmd) platform::killProcess(*xrayCmd);
  recordCore(child);
}

std::string Engine::startHelperXray(const std::string& dir, const std::string& bin,
                                    const CoreSource& source, const CancelCheck& cancelled) {
  if (cancelled && cancelled()) return "cancelled";
  std::string err;
  auto child =
      platform::startAdminCore({bin, joinPath(dir, "geoip.dat"), joinPath(dir, "geosite.dat"),
                                joinPath(dir, "xray.log"), source.xray, source.mode, source.tun},
                               err);
  if (!child) return err;
  std::lock_guard lock(mu);
  if (cancelled && cancelled()) {
    platform::killProcess(*child);
    return "cancelled";
  }
  replaceCore(*child);
  return {};
}

std::string Engine::startXray(const std::string& dir, const std::string& bin,
                              const std::string& cfgPath, const std::string& config,
                              const CoreSource& source, const CancelCheck& cancelled) {
  if (!platform::isElevated() && source.tun) return startHelperXray(dir, bin, source, cancelled);
  std::string err;
  CoreStart start{bin, dir, cfgPath, {}, ""};
  // Run as administrator, only the core this process extracted and checked,
  // on files no one but administrators can change. Copied before mu is
  // taken: the data files are large, and the status endpoints wait for mu.
  if (platform::isElevated()) {
    start.digest = verifiedCoreDigest(bin);
    if (start.digest.empty()) return bin + " is not the verified core";
    if (err = adminCopies(dir, config, start); !err.empty()) return err;
  }
  {
    std::lock_guard lock(mu);
    if (cancelled && cancelled()) return "cancelled";
    // An unusable log is no reason to refuse the start: the output then goes
    // nowhere.
    std::string logPath = joinPath(dir, "xray.log");
    auto child = platform::startProcess({start.bin, "run", "-c", start.cfgPath}, start.dir, logPath,
                                        err, start.digest, start.env);
    if (!child) return err;
    replaceCore(*child);
  }
  return {};
}

bool Engine::awaitXray(const CancelCheck& cancelled) {
  platform::Process core;
  {
    std::lock_guard lock(mu);
    if (!xrayCmd) return false;
    core = *xrayCmd;
  }
  // A core that has exited will never listen: the wait ends with it.
  return waitPort("127.0.0.1:10808", startLimit,
                  [&] { return (cancelled && cancelled()) || !platform::processRunning(core); });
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
