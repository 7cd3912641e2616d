#include "app.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api.h"
#include "appdir.h"
#include "connect.h"
#include "elevate.h"
#include "files.h"
#include "filewrite.h"
#include "http.h"
#include "localkey.h"
#include "mode.h"
#include "platform.h"
#include "proxy.h"
#include "session.h"
#include "state.h"
#include "text.h"

namespace {

constexpr uint16_t controlPort = 47821;

// The window shown while it runs, for a second start's request to bring it
// to the front.
std::atomic<platform::WebView*> shownWindow{nullptr};

void handleShow(const Request& req, Reply& reply) {
  if (req.method != "POST") return refuseMethod(reply);
  if (platform::WebView* w = shownWindow.load()) platform::webviewPresent(w);
  writeJSON(reply, 200, {{"ok", true}});
}

// A second start for the same user changes nothing: it asks the running
// client to show its window, and ends.
int showRunningClient() {
  std::string key;
  if (readStateFile(joinPath(appDir(), "local-key"), key)) {
    HttpResponse res;
    OneCallOptions options;
    options.timeLimit = std::chrono::seconds(2);
    options.headers = {{std::string(localKeyHeader), key}};
    options.post = true;
    httpGetOnce("http://127.0.0.1:" + std::to_string(controlPort) + "/local/show", options, res);
  }
  return 0;
}

// Disconnects and puts the proxy back: at the window's close, and when the
// process is ended from outside (its console, the end of the session), which
// may come first and leave the close to find nothing left to do.
void exitCleanup(Engine& engine) {
  try {
    engine.exitCleanup();
  } catch (...) {
    // A failing clean-up step must not keep the window from closing.
  }
}

// The clean-up of the window's end, shared by its close and the loss of its
// display: whichever comes first runs it, once; the other waits for it.
void windowCleanup(Engine& engine) {
  static std::once_flag once;
  std::call_once(once, [&engine] {
    shownWindow = nullptr;
    exitCleanup(engine);
  });
}

// Runs the exit clean-up when the entry routine is left, normally or by an exception.
struct ExitCleanup {
  Engine& engine;
  platform::WebView* window;
  ~ExitCleanup() {
    windowCleanup(engine);
    platform::webviewDestroy(window);
  }
};

}  // namespace

Router buildRouter(uint16_t port, const std::string& key, Engine& engine) {
  engine.watchCore();
  Router router;
  auto add = [&](const char* pattern, Handler h, RunOn runOn, size_t ownWorkers) {
    router.add(pattern, guardCaller(port, requireKey(key, h)), runOn, ownWorkers);
  };
  auto ask = [&engine](auto handler) -> Handler {
    return [&engine, handler](const Request& req, Reply& reply) { handler(engine, req, reply); };
  };
  // What only reads is answered on the I/O thread, and so is what hands its
  // slow part to workers of its own: nothing of it queues behind a connect.
  // The connects have one worker: one runs, one at most waits.
  add("/local/health", ask(handleHealth), RunOn::IoThread, 0);
  add("/local/status", ask(handleStatus), RunOn::IoThread, 0);
  add("/local/state", ask(handleState), RunOn::IoThread, 0);
  add("/local/mode", ask(handleMode), RunOn::Workers, 0);
  add("/local/elevate", ask(handleElevate), RunOn::IoThread, 1);
  add("/local/connect", ask(handleConnect), RunOn::IoThread, 1);
  add("/local/disconnect", ask(handleDisconnect), RunOn::IoThread, 2);
  add("/local/session", handleSession, RunOn::Workers, 0);
  add("/local/show", handleShow, RunOn::IoThread, 0);
  router.add("/", guardCaller(port, handlePageFile), RunOn::IoThread);
  return router;
}

std::shared_ptr<Listener> openControlListener() {
  std::string err;
  auto listener = listenTCP("127.0.0.1", controlPort, err);
  if (!listener) listener = listenTCP("127.0.0.1", 0, err);
  return listener;
}

void serveInBackground(std::shared_ptr<Listener> listener, const std::string& key, Engine& engine) {
  Router router = buildRouter(listenerPort(*listener), key, engine);
  ServeOptions options;
  options.acceptPeer = platform::peerIsSameUser;
  std::thread([listener, router = std::move(router), options]() mutable {
    serve(listener, std::move(router), std::move(options));
  }).detach();
}

int runWindow(const std::string& url, Engine& engine) {
  platform::WebViewOptions options;
  options.title = "Korvo";
  options.width = 420;
  options.height = 760;
  options.dataDir = appDir() + "/webview";
  // The display has gone by then: neither it nor the window is touched.
  options.displayLost = [&engine] { windowCleanup(engine); };
  makePrivateDir(options.dataDir);
  platform::WebView* window = platform::webviewCreate(options);
  if (!window) return 1;
  ExitCleanup cleanup{engine, window};
  shownWindow = window;
  platform::webviewSetSize(window, 420, 760, platform::SizeHint::Fixed);
  platform::webviewNavigate(window, url);
  return platform::webviewRun(window) ? 0 : 1;
}

int runProxyRestore() {
  ProxySwitch proxy;
  proxy.restoreSaved();
  return 0;
}

int runClient() {
  if (!platform::claimInstance(appDir())) return showRunningClient();
  // Lives until the process ends: request threads and the watchers hold it.
  static Engine engine;
  platform::onForcedExit([] { exitCleanup(engine); });
  engine.loadMode();
  engine.restoreLeftProxy();
  if (uiFiles().empty()) return 1;
  // The key is on disk for the user's tools before anyone can connect.
  std::string key = newLocalKey();
  if (key.empty()) return 1;
  saveLocalKey(key);
  auto listener = openControlListener();
  if (!listener) return 1;
  serveInBackground(listener, key, engine);
  // The fragment stays inside the web view: it is never sent in a request.
  std::string url = "http://" + listenerAddress(*listener) + "/#" + key;

  int status = 1;
  try {
    status = runWindow(url, engine);
  } catch (...) {
    // The exit clean-up has already run while the exception left runWindow.
  }
  // Requests still in progress are abandoned with the process.
  _exit(status);
}
