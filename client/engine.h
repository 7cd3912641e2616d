// The connection engine: the one owner of the connection's state, the core
// it runs on, the pinned node route and the route mode, with the locks that
// keep them whole. The endpoints and the watchers ask it; nothing else holds
// connection state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "http.h"
#include "platform.h"

enum class LinkState { Disconnected, Connecting, Connected, Reconnecting, Disconnecting };

struct LinkView {
  LinkState state = LinkState::Disconnected;
  std::string reason;  // why the last connection was lost; "" when none
  int tries = 0;       // starts since the core's last unasked-for exit
  bool tun = false;    // the connection up runs the core's TUN form
};

const char* linkStateName(LinkState s);

// What the core is started from: the service's configuration as it came, the
// route mode and whether the TUN form is asked for. Without root, a TUN core
// is the administrator's helper's to run, on its own rewrite of these.
struct CoreSource {
  std::string xray;
  std::string mode;
  bool tun = false;
};

// What a new start of the connection needs, kept from the connect that built it.
struct Connection {
  std::string dir;
  std::string bin;
  std::string cfgPath;
  std::string config;    // what cfgPath holds, as the client wrote it
  std::string beforeIP;  // the address seen before the connect, for the tunnel check
  CoreSource source;
};

class Engine;

// What a tunnel check found; Busy: a connect, a try or a teardown held the
// connection, and nothing was checked.
enum class TunnelCheck { Passed, Failed, Busy };

// What a look at the default route did to the pinned node route.
enum class Repin { NothingPinned, Unchanged, Moved };

// The cancellation number as it was when the mark was made: cancelled once a
// disconnect, the exit clean-up or an elevation restart has moved it.
class CancelMark {
 public:
  explicit CancelMark(const Engine& engine);
  bool cancelled() const { return number_->load() != seen_; }
  CancelCheck check() const {
    return [number = number_, seen = seen_] { return number->load() != seen; };
  }

 private:
  const std::atomic<uint64_t>* number_;
  uint64_t seen_;
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- what the endpoints read; never waits behind a core start ----------
  LinkView view() const;
  // Connected or reconnecting: what "connected" means to the page.
  bool connected() const;
  // The route mode as the status endpoints answer it.
  std::string shownMode() const;
  // The route mode in force.
  std::string mode() const;
  // A core is recorded and has not ended.
  bool running() const;
  // A node route is pinned.
  bool nodePinned() const;

  // ---- the route mode ------------------------------------------------------
  // Reads route.txt once at start-up, before anything is served.
  void loadMode();
  // Sets the mode and writes route.txt, unless a connection is up or a
  // connect has been admitted: false then.
  bool changeMode(const std::string& m);

  // ---- cancellation --------------------------------------------------------
  // Every connect and every try after a death notes the number on arrival and
  // stops at its next step once it has moved, its transfers at once.
  void cancelConnects();
  CancelMark mark() const { return CancelMark(*this); }

  // ---- commands in the order they arrived --------------------------------
  // A connect or a disconnect takes a ticket when it arrives and does its
  // work only in its turn, after every command that came before it is done:
  // a disconnect and a connect sent back to back end as the last one asked.
  class Turn {
   public:
    Turn(Engine& engine, uint64_t ticket);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Engine& engine_;
  };
  uint64_t takeTicket();
  // Connecting from the moment a connect is admitted, unless a connection is
  // already up or being built.
  void admitConnect();
  // Connected in mode on a running core, nothing being rebuilt.
  bool upIn(const std::string& mode);

  // ---- building a connection (a connect holds the lifecycle lock) ----------
  // One connection is built or torn down at a time: the lifecycle lock is
  // held by a connect from the service's answer to its own, by a disconnect,
  // and by each try after a death.
  [[nodiscard]] std::unique_lock<std::timed_mutex> lifecycle() {
    return std::unique_lock(lifecycleMu);
  }
  // disconnected -> connecting; the last connection's reason goes.
  void beginConnect();
  // connecting -> disconnected, for a connect that failed after its start.
  void connectFailed();
  // Pins the route to node through gateway and remembers it for the teardown.
  void pinNode(const std::string& node, const std::string& gateway);
  // Starts the core on cfgPath and waits for its SOCKS port; error text or "".
  // config is what the client wrote there: an elevated core reads it, and the
  // data files, from root's own copies in the administrators' folder instead.
  // A cancellation keeps the core from starting, or ends the wait; so does the
  // core's own exit. A core that never listens is torn down with the connection.
  // With keepConnection a core that never listens is ended alone, the route
  // and the state left for the caller's next try.
  std::string launchXray(const std::string& dir, const std::string& bin, const std::string& cfgPath,
                         const std::string& config, const CoreSource& source,
                         const CancelCheck& cancelled = {}, bool keepConnection = false);
  // connecting -> connected on the recorded core; a core that has already
  // ended is handled as one that ends now.
  void markConnected(const Connection& c);
  // The one teardown: stops the core, removes the node route, switches the
  // proxy off, and leaves the state disconnected (the reason of a lost
  // connection kept). Callers hold the lifecycle lock.
  void disconnect();

  // ---- watchers --------------------------------------------------------------
  // Installs the watcher of the core's exits; once, before anything is served.
  // One engine per process watches: the seam tells one function of every exit.
  void watchCore();
  // checkTunnel and repinNode run requests and child programs: call them off
  // the I/O thread.
  // Runs the tunnel check on a connection that is up and reconnects, as after
  // the core's death, when it fails. False when it failed; true when it passed
  // or there was nothing to check (no connection up, or one being built or
  // torn down just now).
  // why, when given, goes before the check's error in the reason.
  bool checkTunnel(const std::string& why = "");
  TunnelCheck checkTunnelOnce(const std::string& why);
  // Pins the node route again through the current default gateway when that
  // is another than the one it was pinned through, or when the route is gone.
  Repin repinNode();
  // The exit clean-up: cancels, waits at most closeWait for a running connect
  // or try to see it, and tears the connection down.
  void exitCleanup();
  // The same before an elevation restart, and the stray cores ended as well.
  void restartCleanup();

  static constexpr auto closeWait = std::chrono::seconds(2);

 private:
  friend struct EngineProbe;  // the tests' view of the insides
  friend class CancelMark;

  // state.cpp
  void setLinkState(LinkState s);
  void setReconnecting(const std::string& reason);
  void setTries(int tries);
  void setReason(const std::string& reason);
  void setTun(bool tun);
  // core.cpp: the two halves of launchXray, which leave the connection as it
  // is: the start and record of the core (error text or ""), and the port wait.
  std::string startXray(const std::string& dir, const std::string& bin, const std::string& cfgPath,
                        const std::string& config, const CoreSource& source,
                        const CancelCheck& cancelled);
  // A TUN core without root: the helper starts it and answers once it listens.
  std::string startHelperXray(const std::string& dir, const std::string& bin,
                              const CoreSource& source, const CancelCheck& cancelled);
  // Records a started core, ending the one recorded before. Callers hold mu.
  void replaceCore(const platform::Process& child);
  bool awaitXray(const CancelCheck& cancelled);
  // mode.cpp; callers hold mu, or nothing is served yet.
  void setRouteMode(const std::string& m);
  // heal.cpp
  void onExit(const platform::Process& p, const platform::ProcessExit& e);
  void coreDied(const std::string& reason);
  void heal(uint64_t mine, CancelMark mark, bool giveUpAtOnce);
  std::string tryOnce(const CancelMark& mark);
  void settle();
  bool current(uint64_t mine, const CancelMark& mark) const;
  bool stillCurrent(uint64_t mine, const CancelMark& mark) const;
  // engine.cpp
  // Sets xrayCmd; kills the recorded core and forgets it. Callers hold mu.
  void recordCore(std::optional<platform::Process> core);
  void dropCore();
  // Ends the recorded core alone.
  void dropCoreOnly();
  // The lifecycle lock within limit, polled; false when it was not had.
  bool lockWithin(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds limit,
                  const std::function<bool()>& stillWanted);
  void closeDown(bool killStrays);

  // Guards xrayCmd, pinnedNode, routeMode and the heal's bookkeeping. Held
  // only for short stretches, never across a wait, a child program or a
  // network call. Taken after the lifecycle lock and routeMu, never before.
  mutable std::mutex mu;
  // Keeps a pin or unpin of the node route whole with the change of pinnedNode.
  std::mutex routeMu;
  std::timed_mutex lifecycleMu;
  std::atomic<uint64_t> cancellations{0};

  // The commands' tickets: the next to hand out and the one whose turn it is.
  std::mutex turnMu;
  std::condition_variable turnDone;
  uint64_t nextTicket = 0;
  uint64_t serving = 0;

  // The started core; set from its start until the teardown that kills it.
  std::optional<platform::Process> xrayCmd;
  std::string pinnedNode;
  std::string pinnedGateway;  // what pinnedNode's route goes through
  std::string routeMode = "proxy";
  // What the status endpoints see of routeMode, read without mu.
  std::atomic<const char*> shownMode_{"proxy"};

  // The view; viewMu is held only to copy or change it, so the I/O thread
  // never waits on it.
  mutable std::mutex viewMu;
  LinkView view_;

  // Under the lifecycle lock: the connection to start again after a death.
  Connection kept;
  // Under mu: the deaths within the window, the episode of tries that runs,
  // and an exit seen while the connection was still being built.
  std::deque<std::chrono::steady_clock::time_point> deaths;
  uint64_t episode = 0;
  struct SeenExit {
    long long id = 0;
    std::string reason;
  } lastExit;
  std::once_flag watching;
};
