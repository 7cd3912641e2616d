// The connection engine: the one writer of the connection's state. Every
// command, the core's exits, the system's events, the timers and the results
// of what it started go through one queue to one thread, which steps the
// rules (link_rules.h), runs what they ask for and publishes what the
// endpoints read. Nothing else changes the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "http.h"
#include "link_rules.h"
#include "platform.h"
#include "proxy.h"

// The answer, or fallback when none came within limit.
Answer answerWithin(const std::shared_future<Answer>& answer, std::chrono::milliseconds limit,
                    Answer fallback);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- what the endpoints read: the last published snapshot, never waiting
  LinkView view() const;
  // Connected or reconnecting: what "connected" means to the page.
  bool connected() const;
  // The route mode as the status endpoints answer it.
  std::string shownMode() const;
  // The route mode in force.
  std::string mode() const;
  // A core is recorded.
  bool running() const;
  // A node route is pinned.
  bool nodePinned() const;

  // ---- before anything is served -------------------------------------------
  // Reads route.txt.
  void loadMode();
  // Installs the watcher of the core's exits; once.
  void watchCore();

  // ---- commands, taken in the order they are posted -------------------------
  // Each answers once the engine has decided; the future is taken on arrival
  // so that a later command cannot overtake it.
  std::shared_future<Answer> connect(const std::string& authorization);
  std::shared_future<Answer> disconnectAsync();
  // The same, waited for.
  void disconnect();
  // Sets the mode and writes route.txt, unless a connection is up or a
  // connect has been admitted: false then.
  bool changeMode(const std::string& m);
  // Runs the tunnel check once the connection is free and reconnects, as
  // after the core's death, when it fails. False when it failed.
  bool checkTunnel(const std::string& why = "");
  // Looks at the default route and pins the node route again when it moved
  // or is gone.
  Repin repinNode();
  // The exit clean-up: everything cancelled, a start that does not stop
  // waited for at most closeWait, and the one teardown; nothing starts after.
  void exitCleanup();
  // The same before an elevation restart, and the stray cores ended as well.
  void restartCleanup();
  // At start-up, before the window: the proxy left on by an earlier run is
  // put back (the first try waited for), and tried again while that fails.
  void restoreLeftProxy();

  // ---- the system's events -----------------------------------------------------
  void routeChanged();
  void woke();

 private:
  friend struct EngineProbe;  // the tests' view of the insides

  // A change of the model made by the tests, applied on the loop.
  using Poke = std::function<void(LinkModel&)>;
  struct Item {
    Event event;
    Poke poke;
  };
  struct Snapshot {
    LinkView view;
    std::string mode = "proxy";
    const char* shownMode = "proxy";
    bool running = false;
    bool pinned = false;
  };

  std::shared_future<Answer> ask(const std::function<Event(uint64_t)>& make, Poke poke = {});
  void post(Item item);
  void ensureLoop();
  void loop();
  void step(const Item& item);
  void perform(Action& action);
  void runSlow(Action action);
  Event runSlowly(Action& action, const CancelCheck& cancelled);
  void publish();
  std::shared_ptr<const Snapshot> snapshot() const;

  // The queue, the answers waited for, and whether the loop is to end.
  std::mutex qMu;
  // Made again with the loop's thread in each process: one copied from a
  // parent still counts the parent's waiter.
  std::condition_variable* qWake = nullptr;
  std::deque<Item> queue;
  std::map<uint64_t, std::promise<Answer>> waiting;
  // Slow actions still running, on threads of their own.
  int actionsRunning = 0;
  std::condition_variable actionsDone;
  std::atomic<uint64_t> nextId{1};
  bool stopping = false;

  // The loop's own: the model and the timers.
  LinkModel model;
  std::multimap<Clock::time_point, TimerFired> timers;
  // The model's generation, for the slow actions to see their cancellation.
  std::atomic<uint64_t> liveGen{0};

  mutable std::mutex snapMu;  // held only to copy the pointer
  std::shared_ptr<const Snapshot> snap;

  ProxySwitch proxy;
  std::once_flag watching;
  bool watchingSystem = false;  // the loop's own
  // The loop's thread, started by the first post in each process: a forked
  // child (the tests fork) has none of its parent's threads.
  std::thread* thread = nullptr;
  long long loopProcess = 0;
};
