// The connection's rules in one place: what the engine's state becomes on an
// event, and what it then asks to be done. Nothing here waits, reads a clock
// or touches the system; the engine's loop runs the actions and posts their
// results back as events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform.h"

enum class LinkState { Disconnected, Connecting, Connected, Reconnecting, Disconnecting, Blocked };

struct LinkView {
  LinkState state = LinkState::Disconnected;
  std::string reason;  // why the last connection was lost; "" when none
  int tries = 0;       // starts since the core's last unasked-for exit
  bool tun = false;    // the connection up runs the core's TUN form
  bool operator==(const LinkView&) const = default;
};

const char* linkStateName(LinkState s);

// What the core is started from: the service's configuration as it came, the
// route mode and whether the TUN form is asked for. Without root, a TUN core
// is the administrator's helper's to run, on its own rewrite of these.
struct CoreSource {
  std::string xray;
  std::string mode;
  bool tun = false;
  bool operator==(const CoreSource&) const = default;
};

// What a new start of the connection needs, kept from the connect that built it.
struct Connection {
  std::string dir;
  std::string bin;
  std::string cfgPath;
  std::string config;    // what cfgPath holds, as the client wrote it
  std::string beforeIP;  // the address seen before the connect, for the tunnel check
  CoreSource source;
  bool operator==(const Connection&) const = default;
};

// The host route to the exit node and the gateway it goes through.
struct Pin {
  std::string node;
  std::string gateway;
  bool operator==(const Pin&) const = default;
};

// What a look at the default route did to the pinned node route.
enum class Repin { NothingPinned, Unchanged, Moved };

using Clock = std::chrono::steady_clock;

enum class Phase {
  Idle,         // nothing up; a failed restore may still be tried again
  Preparing,    // asking the service, writing the files, fetching the core
  Starting,     // pinning the node route, starting the core, the proxy on
  Verifying,    // checking that traffic leaves through the node
  Up,           // connected
  BackingOff,   // the core died: waiting before the next start
  Retrying,     // a new start on the kept connection
  TearingDown,  // the one teardown: core, node route, proxy
  // The tries gave up on a TUN connection: the core and the node route are
  // gone, the leak guard stays until the user disconnects.
  Blocked,
};

// Kinds of timers; a timer of an older generation is dropped.
enum class Timer { Backoff, Look, Network, Restore, ForceClose };

// ---- events --------------------------------------------------------------
// Commands carry the number their answer is given under.
struct ConnectCmd {
  uint64_t id = 0;
  std::string authorization;
};
struct DisconnectCmd {
  uint64_t id = 0;
};
struct ModeCmd {
  uint64_t id = 0;
  std::string mode;
};
// The client is ending (its window closed, the session ending, an elevation
// restart with the stray cores ended as well).
struct CloseCmd {
  uint64_t id = 0;
  bool killStrays = false;
};
// A tunnel check or a look at the route asked for, answered with its outcome.
struct CheckCmd {
  uint64_t id = 0;
  std::string why;
};
struct RepinCmd {
  uint64_t id = 0;
};
struct CoreExited {
  long long core = 0;
  std::string reason;
};
struct RouteChanged {};
struct Woke {};
// The proxy left on by an earlier run is put back; answered once tried.
struct RestoreCmd {
  uint64_t id = 0;
};
struct TimerFired {
  uint64_t gen = 0;
  Timer kind = Timer::Backoff;
};
// Results of the slow actions, tagged with the generation they ran under.
struct Prepared {
  uint64_t gen = 0;
  int status = 0;    // 0 when the connection can be started
  std::string body;  // the connect's answer when it cannot
  bool raw = false;  // body is the service's own, relayed
  Connection conn;
  std::string gateway;  // the node route goes through it; "" for none
};
struct Started {
  uint64_t gen = 0;
  std::optional<platform::Process> core;  // what runs, also when the start failed later
  Pin pin;                                // what was pinned
  bool tun = false;                       // the TUN form runs, its leak guard raised
  std::string config;                     // what the configuration file holds now
  int status = 0;                         // 0 on success
  std::string body;
};
struct Verified {
  uint64_t gen = 0;
  std::string err;
};
struct Retried {
  uint64_t gen = 0;
  std::optional<platform::Process> core;  // set only when the try succeeded
  Pin pin;
  std::string err;
};
struct Checked {
  uint64_t gen = 0;
  long long core = 0;
  std::string why;
  std::string err;
};
struct Looked {
  Pin pin;  // the pin after the look
  Repin what = Repin::NothingPinned;
};
struct NetworkSeen {
  bool present = false;
};
// What an Undo was to undo is gone.
struct Undone {};
// The teardown or a restore ran: "" or the error of the proxy's restore, and
// the node route it could not remove, if any.
struct TornDown {
  std::string proxyErr;
  Pin pinLeft;
};
// The mode read from route.txt at start-up.
struct ModeLoaded {
  uint64_t id = 0;
  std::string mode;
};
// Answered at once: what was posted before it has been applied.
struct Nudge {
  uint64_t id = 0;
};
// A test's stand-in for an action that does not listen to its cancellation.
struct Held {};
struct Hold {};

using Event =
    std::variant<ConnectCmd, DisconnectCmd, ModeCmd, CloseCmd, CheckCmd, RepinCmd, CoreExited,
                 RouteChanged, Woke, RestoreCmd, TimerFired, Prepared, Started, Verified, Retried,
                 Checked, Looked, NetworkSeen, Undone, TornDown, ModeLoaded, Nudge, Hold, Held>;

// ---- actions ---------------------------------------------------------------
// Slow ones run off the loop and post one result each; the rest are done at once.
struct Prepare {
  uint64_t gen = 0;
  std::string authorization;
  std::string mode;
};
struct Start {
  uint64_t gen = 0;
  Connection conn;
  std::string gateway;
};
struct Verify {
  uint64_t gen = 0;
  std::string beforeIP;
};
struct Retry {
  uint64_t gen = 0;
  Connection conn;
  Pin pin;
};
struct Check {
  uint64_t gen = 0;
  long long core = 0;
  std::string beforeIP;
  std::string why;
};
struct LookAtRoute {
  Pin pin;
};
struct LookForNetwork {};
// The one teardown: core, node route, proxy; with nothing up, the proxy's
// restore alone, and the removal of a node route an earlier one left.
struct Teardown {
  std::optional<platform::Process> core;
  Pin pin;
  bool killStrays = false;
  bool keepGuard = false;  // the connection is lost, not left: nothing may leave
};
// Undoes what a result nobody waits for any more brought along.
struct Undo {
  std::optional<platform::Process> core;
  Pin pin;
  bool guard = false;  // the start raised the leak guard
};
// The answer to a command: a status and its compact JSON body (raw: the
// service's own body, relayed). The engine's own asks (a check, a look at
// the route) answer their outcome in status.
struct Answer {
  uint64_t id = 0;
  int status = 200;
  std::string body;
  bool raw = false;
  bool operator==(const Answer&) const = default;
};
struct SaveMode {
  std::string mode;
};
struct HoldShutdown {
  bool on = false;
};
struct Arm {
  uint64_t gen = 0;
  Timer kind = Timer::Backoff;
  std::chrono::milliseconds after{0};
};

using Action = std::variant<Prepare, Start, Verify, Retry, Check, LookAtRoute, LookForNetwork,
                            Teardown, Undo, Answer, SaveMode, HoldShutdown, Arm>;

// ---- the state -------------------------------------------------------------
struct LinkModel {
  Phase phase = Phase::Idle;
  // Moves whenever what runs is given up: a result or a timer of another
  // generation is no longer waited for.
  uint64_t gen = 0;
  // Slow actions out whose results have not come back.
  int outstanding = 0;
  std::string mode = "proxy";
  std::string reason;  // why the last connection was lost
  // What the last teardown could not undo (the proxy's values, the node
  // route), said after the reason while it is tried again.
  std::string undone;
  int tries = 0;
  bool tun = false;
  std::optional<platform::Process> core;
  Pin pin;
  Connection kept;
  std::deque<Clock::time_point> deaths;
  // The connect being served (its answer's number; 0 for none) and the
  // commands that wait for their turn.
  uint64_t serving = 0;
  std::deque<ConnectCmd> queued;
  // Given once the teardown has run.
  std::vector<Answer> afterTeardown;
  // The last end of a core not recorded (yet): a start's result may bring it.
  long long lastExitId = 0;
  std::string lastExitReason;
  // A core that ended while the connection was still being built.
  std::string exitedEarly;
  // Work asked for and not yet begun: it begins once nothing else is out.
  bool teardownWanted = false;
  // The teardown under way ends blocked, its guard kept.
  bool blocking = false;
  bool killStrays = false;
  bool retryDue = false;
  bool lookWanted = false;
  Clock::time_point lastLook{};
  bool lookArmed = false;
  bool networkWanted = false;
  Clock::time_point networkUntil{};
  std::string checkWanted;
  std::vector<uint64_t> checkAsks;
  std::vector<uint64_t> lookAsks;
  // The exit's teardown runs: nothing new starts until it is over.
  bool closing = false;
  std::vector<uint64_t> closeAsks;
  bool restoreWanted = false;
  std::vector<uint64_t> restoreAsks;
  int restoresLeft = 0;
  // A node route a teardown could not remove: tried again with the restore.
  Pin pinLeft;
};

struct LinkStep {
  LinkModel model;
  std::vector<Action> actions;
};

// The waits before the first, second and third new start after a death.
inline constexpr std::chrono::milliseconds tryWaits[] = {
    std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10)};
// Deaths counted over this window; this many within it give up at once.
inline constexpr auto deathWindow = std::chrono::seconds(60);
inline constexpr size_t deathsToGiveUp = 4;
// However often the link flaps, the route is looked at this often at most.
inline constexpr auto lookGap = std::chrono::seconds(1);
// After a wake the check waits for a default route this long at most, looking this often.
inline constexpr auto networkWait = std::chrono::seconds(30);
inline constexpr auto networkLook = std::chrono::milliseconds(250);
// A restore of the proxy or a removal of the node route that failed is tried
// again this often, this many times.
inline constexpr auto restoreGap = std::chrono::seconds(5);
inline constexpr int restoreTries = 12;
// The exit's teardown waits this long for a start that does not stop.
inline constexpr auto closeWait = std::chrono::seconds(2);

// The view the page is shown of the model.
LinkView viewOf(const LinkModel& m);

// The rules: the state after event at now, and what is to be done.
LinkStep linkStep(LinkModel m, const Event& event, Clock::time_point now);
