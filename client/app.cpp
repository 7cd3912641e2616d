#include "app.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api.h"
#include "appdir.h"
#include "connect.h"
#include "core.h"
#include "elevate.h"
#include "files.h"
#include "heal.h"
#include "localkey.h"
#include "mode.h"
#include "platform.h"
#include "proxy.h"
#include "session.h"
#include "state.h"

namespace {

constexpr uint16_t controlPort = 47821;
// A connect still running at exit is cancelled and gets this long to stop
// before the clean-up goes ahead without it.
constexpr auto exitWait = std::chrono::seconds(5);

// Runs the exit clean-up when the entry routine is left, normally or by an exception.
struct ExitCleanup {
  platform::WebView* window;
  ~ExitCleanup() {
    try {
      cancelConnects();
      std::unique_lock lifecycle(lifecycleMu, exitWait);
      disconnect();
    } catch (...) {
      // A failing clean-up step must not keep the window from closing.
    }
    platform::webviewDestroy(window);
  }
};

}  // namespace

Router buildRouter(uint16_t port, const std::string& key) {
  watchCore();
  Router router;
  auto add = [&](const char* pattern, Handler h, RunOn runOn, size_t ownWorkers) {
    router.add(pattern, guardCaller(port, requireKey(key, h)), runOn, ownWorkers);
  };
  // What only reads is answered on the I/O thread, and so is what hands its
  // slow part to workers of its own: nothing of it queues behind a connect.
  // The connects have one worker: one runs, one at most waits.
  add("/local/health", handleHealth, RunOn::IoThread, 0);
  add("/local/status", handleStatus, RunOn::IoThread, 0);
  add("/local/state", handleState, RunOn::IoThread, 0);
  add("/local/mode", handleMode, RunOn::Workers, 0);
  add("/local/elevate", handleElevate, RunOn::IoThread, 1);
  add("/local/connect", handleConnect, RunOn::IoThread, 1);
  add("/local/disconnect", handleDisconnect, RunOn::IoThread, 2);
  add("/local/session", handleSession, RunOn::Workers, 0);
  router.add("/", guardCaller(port, handlePageFile), RunOn::IoThread);
  return router;
}

std::shared_ptr<Listener> openControlListener() {
  std::string err;
  auto listener = listenTCP("127.0.0.1", controlPort, err);
  if (!listener) listener = listenTCP("127.0.0.1", 0, err);
  return listener;
}

void serveInBackground(std::shared_ptr<Listener> listener, const std::string& key) {
  Router router = buildRouter(listenerPort(*listener), key);
  ServeOptions options;
  options.acceptPeer = platform::peerIsSameUser;
  std::thread([listener, router = std::move(router), options]() mutable {
    serve(listener, std::move(router), std::move(options));
  }).detach();
}

int runWindow(const std::string& url) {
  platform::WebViewOptions options;
  options.title = "Korvo";
  options.width = 420;
  options.height = 760;
  options.dataDir = appDir() + "/webview";
  makePrivateDir(options.dataDir);
  platform::WebView* window = platform::webviewCreate(options);
  if (!window) return 1;
  ExitCleanup cleanup{window};
  platform::webviewSetSize(window, 420, 760, platform::SizeHint::Fixed);
  platform::webviewNavigate(window, url);
  return platform::webviewRun(window) ? 0 : 1;
}

int runClient() {
  loadMode();
  restoreSavedProxy();
  if (uiFiles().empty()) return 1;
  // The key is on disk for the user's tools before anyone can connect.
  std::string key = newLocalKey();
  if (key.empty()) return 1;
  saveLocalKey(key);
  auto listener = openControlListener();
  if (!listener) return 1;
  serveInBackground(listener, key);
  // The fragment stays inside the web view: it is never sent in a request.
  std::string url = "http://" + listenerAddress(*listener) + "/#" + key;

  int status = 1;
  try {
    status = runWindow(url);
  } catch (...) {
    // The exit clean-up has already run while the exception left runWindow.
  }
  // Requests still in progress are abandoned with the process.
  _exit(status);
}
