// The root helper: no display, no GTK, no GLib settings, no D-Bus, nothing of
// the user's home and nothing of its caller's process state; one per user. It
// serves only the client that started it, over the socket pair that is its
// standard input and output, checks every request before it acts, runs only
// the core whose digest is built in, from a sealed copy in memory, on a
// configuration it rewrote itself, and ends with that socket, taking its
// core, the node route, its files and the leak guard's table along.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "../core.h"
#include "../harden.h"
#include "../helper.h"
#include "../helper_request.h"
#include "../json.h"
#include "../route.h"
#include "../settings.h"
#include "../sha256.h"
#include "admin_folder_linux.h"
#include "helper_clean_start_linux.h"
#include "helper_lock_linux.h"
#include "helper_wire_linux.h"
#include "nft_guard_linux.h"
#include "process_linux.h"
#include "user_linux.h"

namespace platform {

namespace {

constexpr int sock = 0;  // standard input, and output: one socket
constexpr off_t coreLimit = 128 << 20;
constexpr off_t dataLimit = 64 << 20;
constexpr auto startLimit = std::chrono::seconds(8);
constexpr auto endWait = std::chrono::seconds(1);
constexpr auto strayWait = std::chrono::milliseconds(400);
constexpr auto lockWait = std::chrono::seconds(2);  // for a helper of the user's that is ending
const std::vector<std::string> coreFiles = {"config.json", "geoip.dat", "geosite.dat"};

std::mutex sendMu;

struct State {
  std::mutex mu;  // core is also read by the exit watcher
  std::optional<Process> core;
  std::set<long long> started;  // every core started and not yet seen ending
  std::set<std::string> pinned;
};
State& state = *new State;

void send(const Json& m) {
  std::lock_guard lock(sendMu);
  sendMessage(sock, m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void answer(uint64_t id, Json m) {
  m["id"] = id;
  send(m);
}

void refuse(uint64_t id, const std::string& why) {
  answer(id, {{"error", why}});
}

// The user the helper serves: pkexec's PKEXEC_UID, which must be the user
// of the process on the other end of the socket, and that process must be
// the one that started the helper.
std::string checkClient(uid_t& user) {
  if (::geteuid() != 0) return "нужны права root";
  const char* asker = std::getenv("PKEXEC_UID");
  char* end = nullptr;
  unsigned long uid = asker && *asker ? std::strtoul(asker, &end, 10) : 0;
  if (!asker || !*asker || *end != '\0' || uid == 0 || uid > 0xFFFFFFFEul)
    return "не запущен через pkexec для пользователя";
  struct stat in {
  }, out{};
  int type = 0, listening = 1;
  socklen_t len = sizeof type;
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (::fstat(0, &in) != 0 || ::fstat(1, &out) != 0 || !S_ISSOCK(in.st_mode) ||
      in.st_ino != out.st_ino || in.st_dev != out.st_dev ||
      ::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      ::getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0 ||
      ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0)
    return "стандартный ввод и вывод не сокет клиента";
  if (peer.pid != ::getppid() || peer.uid != uid)
    return "на другом конце сокета не запустивший клиент";
  user = static_cast<uid_t>(uid);
  return "";
}

// The whole of a file passed by descriptor: a regular file of at most limit
// bytes; "" or why not.
std::string readPassed(int fd, off_t limit, const char* what, std::string& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string(what) + ": not a file";
  if (st.st_size > limit) return std::string(what) + ": too large";
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(what) + ": read failed";
    done += static_cast<size_t>(n);
  }
  return "";
}

// The log must be a regular file this side may write.
bool writableFile(int fd) {
  struct stat st {};
  int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
         (flags & O_ACCMODE) != O_RDONLY;
}

bool coreRunning(const Process& p) {
  std::lock_guard lock(state.mu);
  return state.started.count(p.id) != 0;
}

void stopCore() {
  std::optional<Process> core;
  {
    std::lock_guard lock(state.mu);
    core = std::exchange(state.core, std::nullopt);
  }
  if (core) killProcess(*core);
}

// A message that arrives while the core starts: a stop ends the start; any
// other request is refused, one request running at a time.
bool stopArrived() {
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  std::string body;
  std::vector<int> fds;
  if (receiveMessage(sock, helperMessageLimit, body, fds) != Received::Message) {
    closeAll(fds);
    return true;  // the client has gone: the main loop sees it next
  }
  HelperRequest r;
  std::string err = readHelperRequest(body, fds.size(), r);
  closeAll(fds);
  if (err.empty() && r.op == HelperOp::Stop) {
    answer(r.id, {{"ok", true}});
    return true;
  }
  refuse(r.id, err.empty() ? "занят: одна просьба за раз" : err);
  return false;
}

Json startCore(const HelperRequest& r, const std::vector<int>& fds) {
  std::string core, geoip, geosite, err;
  if (err = readPassed(fds[0], coreLimit, "core", core); !err.empty()) return {{"error", err}};
  if (sha256Hex(core) != settings().coreBinarySHA256)
    return {{"error", "core: not the verified program"}};
  if (err = readPassed(fds[1], dataLimit, "geoip.dat", geoip); !err.empty())
    return {{"error", err}};
  if (err = readPassed(fds[2], dataLimit, "geosite.dat", geosite); !err.empty())
    return {{"error", err}};
  if (!writableFile(fds[3])) return {{"error", "log: not a writable file"}};
  std::string config = hardenXrayForRoot(r.config, r.mode, r.tun, err);
  if (!err.empty()) return {{"error", err}};
  std::string folder = writeAdminFiles(
      {{"config.json", config}, {"geoip.dat", geoip}, {"geosite.dat", geosite}}, err);
  if (folder.empty()) return {{"error", "admin folder: " + err}};
  stopCore();
  auto child = startSealedProgram(core, {"xray", "run", "-c", folder + "/config.json"}, folder,
                                  fds[3], {"XRAY_LOCATION_ASSET=" + folder}, err);
  if (!child) return {{"error", err}};
  {
    std::lock_guard lock(state.mu);
    state.core = child;
    state.started.insert(child->id);
  }
  bool stopped = false;
  bool listens = waitPort("127.0.0.1:10808", startLimit, [&] {
    return !coreRunning(*child) || (stopped = stopped || stopArrived());
  });
  std::string taken = listens && !stopped ? corePortsTaken(*child) : "";
  if (listens && !stopped && taken.empty()) return {{"ok", true}, {"pid", child->id}};
  if (stopped || coreRunning(*child)) stopCore();
  return {{"error", stopped ? "остановлено" : !taken.empty() ? taken : "ядро не слушает порт"}};
}

Json pin(const HelperRequest& r) {
  // Root routes only the node this build connects to: any other address
  // would let the user take a destination away from the machine's routing.
  if (r.node != settings().nodeAddress) return {{"error", "node: not this build's node"}};
  RouteProbe probe = physicalRoute();
  if (!probe.error.empty() || probe.gateway.empty())
    return {{"error", probe.error.empty() ? "нет шлюза" : probe.error}};
  pinNodeRoute(r.node, probe.gateway);
  state.pinned.insert(r.node);
  return {{"ok", true}, {"gateway", probe.gateway}};
}

Json unpin(const HelperRequest& r) {
  if (!state.pinned.erase(r.node)) return {{"error", "node: not pinned by this helper"}};
  unpinNodeRoute(r.node);
  return {{"ok", true}};
}

// Ends every core started here and waits, at most limit, until all are gone.
bool endStarted(std::chrono::milliseconds limit) {
  std::set<long long> started;
  {
    std::lock_guard lock(state.mu);
    started = state.started;
  }
  for (long long pid : started) killProcess(Process{pid});
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    {
      std::lock_guard lock(state.mu);
      if (state.started.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Json endStrays() {
  endStarted(strayWait);
  return {{"ok", true}};
}

// The guard lives as long as this helper, which lives as long as its client.
Json guard(const HelperRequest& r) {
  GuardSetup setup;
  setup.device = r.device;
  std::string err = holdGuard(setup);
  return err.empty() ? Json{{"ok", true}} : Json{{"error", err}};
}

Json carryOut(const HelperRequest& r, const std::vector<int>& fds) {
  switch (r.op) {
    case HelperOp::Hello:
      return {{"ok", true}};
    case HelperOp::Start:
      return startCore(r, fds);
    case HelperOp::Stop:
      stopCore();
      return {{"ok", true}};
    case HelperOp::Pin:
      return pin(r);
    case HelperOp::Unpin:
      return unpin(r);
    case HelperOp::Strays:
      return endStrays();
    case HelperOp::Guard:
      return guard(r);
    case HelperOp::Unguard:
      releaseGuard();
      return {{"ok", true}};
  }
  return {{"error", "unknown op"}};
}

// The core's end is told to the client as it happens.
void watchCore() {
  watchProcessExits([](const Process& p, const ProcessExit& e) {
    {
      std::lock_guard lock(state.mu);
      state.started.erase(p.id);
      if (state.core && state.core->id == p.id) state.core.reset();
    }
    send({{"event", "exit"}, {"pid", p.id}, {"how", e.how}, {"output", e.output}});
  });
}

// A write to a closed pipe fails instead of ending the helper. Caught, not
// ignored, so the core starts with the default.
void ignoreBrokenPipes() {
  struct sigaction a {};
  a.sa_handler = [](int) {};
  a.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &a, nullptr);
}

int quit(const std::string& why) {
  std::fprintf(stderr, "korvo --helper: %s\n", why.c_str());
  return 1;
}

// The client has gone: nothing the helper made stays. The guard goes last,
// once its core and the node route have.
void cleanUp() {
  stopCore();
  endStarted(endWait);
  for (const auto& node : state.pinned) unpinNodeRoute(node);
  state.pinned.clear();
  removeAdminFiles(coreFiles);
  releaseGuard();
}

}  // namespace

}  // namespace platform

int runHelper() {
  using namespace platform;
  std::string refused = startClean();
  uid_t user = 0;
  if (std::string stranger = checkClient(user); !stranger.empty()) return quit(stranger);
  keepOwnEnvironment();
  // Held until this process ends, its clean-up done.
  int lock = refused.empty() ? lockHelperForUser(user, lockWait, refused) : -1;
  if (lock < 0) {
    refuse(1, refused);  // before the hello is read: the client reads it all the same
    return quit(refused);
  }
  serveUser(user);
  ignoreBrokenPipes();
  watchCore();
  std::string body;
  std::vector<int> fds;
  while (receiveMessage(sock, helperMessageLimit, body, fds) == Received::Message) {
    HelperRequest r;
    std::string err = readHelperRequest(body, fds.size(), r);
    answer(r.id, err.empty() ? carryOut(r, fds) : Json{{"error", err}});
    closeAll(fds);
  }
  closeAll(fds);
  cleanUp();
  return 0;
}
