/*
 * Turns calls from many threads into events for a single loop thread and runs what the rules
 * answer with. A command goes in through ask, which files a promise under an id; step feeds the
 * event to linkStep, stores the new model, publishes a snapshot and performs the actions. Quick
 * actions run on the loop itself, slow ones on detached threads whose result comes back through
 * post as another event. qMu guards the queue, the waiting promises and the count of running
 * actions, while readers touch just the snapshot under snapMu. The model and the timers belong to
 * the loop and have no lock.
 */
#include "engine.h"

#include <unistd.h>

#include "appdir.h"
#include "filewrite.h"
#include "link_steps.h"
#include "mode.h"
#include "text.h"
#include "tunnel.h"
#include "watch.h"

namespace {

// The exit's wait for the teardown itself, beyond the wait for a start.
constexpr auto teardownWait = std::chrono::seconds(10);
// A command that the loop decides at once, and one that waits for a check,
// a look at the route or a teardown, are given up after these.
constexpr auto quickWait = std::chrono::seconds(10);
constexpr auto slowWait = std::chrono::seconds(60);

// The core's output goes on a line of its own below the reason, and the line break is left out
// when there was no output.
std::string reasonFor(const platform::ProcessExit& e) {
  return "ядро завершилось: " + e.how + (e.output.empty() ? "" : "\n" + e.output);
}

std::string routeFile() {
  return joinPath(appDir(), "route.txt");
}

}  // namespace

// Starts with a default snapshot, so that a reader arriving before the first publish finds mode
// "proxy" and no core instead of a null pointer.
Engine::Engine() : snap(std::make_shared<Snapshot>()) {}

Engine::~Engine() {
  {
    std::lock_guard lock(qMu);
    stopping = true;
    if (qWake) qWake->notify_all();
  }
  // Joined without qMu, which the loop needs to finish its step. In a forked child the copied
  // handle names a thread that does not run there, so it is not joined.
  if (thread && loopProcess == static_cast<long long>(::getpid())) thread->join();
  delete thread;
  // What still runs sees its cancellation and is waited for, so that none
  // posts to an engine that is gone.
  std::unique_lock lock(qMu);
  // Differs from the generation the running actions captured, so their checks report a
  // cancellation. It is set after the join because step would store the model's generation over
  // it.
  liveGen = ~uint64_t{0};
  actionsDone.wait_for(lock, closeWait + teardownWait, [this] { return actionsRunning == 0; });
}

// Callers hold qMu.
void Engine::ensureLoop() {
  long long self = static_cast<long long>(::getpid());
  // After a fork the pointer is still set but the process id differs, so the child goes on to
  // start a loop of its own.
  if (thread && loopProcess == self) return;
  // What was copied from a parent names no thread here: left as it is.
  qWake = new std::condition_variable;
  // The parent's action threads do not exist in a forked child, and a copied count would never
  // fall back to zero.
  actionsRunning = 0;
  thread = new std::thread(&Engine::loop, this);
  loopProcess = self;
}

Answer answerWithin(const std::shared_future<Answer>& answer, std::chrono::milliseconds limit,
                    Answer fallback) {
  // Running out of time does not withdraw the command: its event stays queued and can still take
  // effect after the fallback was returned.
  return answer.wait_for(limit) == std::future_status::ready ? answer.get() : fallback;
}

// ---- reading -----------------------------------------------------------------

std::shared_ptr<const Engine::Snapshot> Engine::snapshot() const {
  std::lock_guard lock(snapMu);
  return snap;
}

LinkView Engine::view() const {
  return snapshot()->view;
}

bool Engine::connected() const {
  LinkState s = view().state;
  return s == LinkState::Connected || s == LinkState::Reconnecting;
}

std::string Engine::shownMode() const {
  return snapshot()->shownMode;
}

std::string Engine::mode() const {
  return snapshot()->mode;
}

bool Engine::running() const {
  return snapshot()->running;
}

bool Engine::nodePinned() const {
  return snapshot()->pinned;
}

void Engine::publish() {
  // Built in full before the lock is taken and then swapped in, so a reader keeps a consistent
  // older snapshot for as long as it holds the pointer.
  auto next = std::make_shared<Snapshot>();
  next->view = viewOf(model);
  next->mode = model.mode;
  next->shownMode = shownModeName(model.mode);
  next->running = model.core.has_value();
  next->pinned = !model.pin.node.empty();
  std::lock_guard lock(snapMu);
  snap = std::move(next);
}

// ---- posting -------------------------------------------------------------------

void Engine::post(Item item) {
  {
    std::lock_guard lock(qMu);
    // A result that comes back while the engine ends is for nobody.
    if (stopping) return;
    ensureLoop();
    queue.push_back(std::move(item));
    qWake->notify_one();
  }
}

std::shared_future<Answer> Engine::ask(const std::function<Event(uint64_t)>& make, Poke poke) {
  // Taken before the lock, so ids only match answers to callers; the order of commands is the
  // order in the queue.
  uint64_t id = nextId++;
  std::promise<Answer> promise;
  std::shared_future<Answer> answer = promise.get_future().share();
  {
    std::lock_guard lock(qMu);
    if (stopping) return answer;
    ensureLoop();
    // The promise is filed under the same lock as the event, so the loop cannot decide a command
    // before its answer has somewhere to go. make runs under qMu too and must not call back into
    // the engine.
    waiting.emplace(id, std::move(promise));
    queue.push_back({make(id), std::move(poke)});
    qWake->notify_one();
  }
  return answer;
}

void Engine::loadMode() {
  std::string content;
  if (!readStateFile(routeFile(), content)) return;
  std::string m(trimSpace(content));
  // A missing file or an unknown word leaves the mode as it was. Waiting here lets the loaded mode
  // take force before the caller goes on.
  if (isRouteMode(m)) ask([&](uint64_t id) { return ModeLoaded{id, m}; }).wait_for(quickWait);
}

void Engine::watchCore() {
  std::call_once(watching, [this] {
    platform::watchProcessExits([this](const platform::Process& p, const platform::ProcessExit& e) {
      post({CoreExited{p.id, reasonFor(e)}, {}});
    });
  });
}

std::shared_future<Answer> Engine::connect(const std::string& authorization) {
  return ask([&](uint64_t id) { return ConnectCmd{id, authorization}; });
}

std::shared_future<Answer> Engine::disconnectAsync() {
  return ask([](uint64_t id) { return DisconnectCmd{id}; });
}

void Engine::disconnect() {
  disconnectAsync().wait_for(slowWait);
}

bool Engine::changeMode(const std::string& m) {
  auto answer = ask([&](uint64_t id) { return ModeCmd{id, m}; });
  // The fallback is a refusal, so an answer that takes longer than quickWait reads as false.
  return answerWithin(answer, quickWait, {0, 409, ""}).status == 200;
}

bool Engine::checkTunnel(const std::string& why) {
  auto answer = ask([&](uint64_t id) { return CheckCmd{id, why}; });
  return answerWithin(answer, slowWait, {0, 500, ""}).status == 200;
}

Repin Engine::repinNode() {
  auto answer = ask([](uint64_t id) { return RepinCmd{id}; });
  int none = static_cast<int>(Repin::NothingPinned);
  // The status field carries a Repin value here, not an HTTP status; the fallback is NothingPinned
  // in the same form.
  return static_cast<Repin>(answerWithin(answer, slowWait, {0, none, ""}).status);
}

void Engine::exitCleanup() {
  ask([](uint64_t id) { return CloseCmd{id, false}; }).wait_for(closeWait + teardownWait);
}

void Engine::restartCleanup() {
  ask([](uint64_t id) { return CloseCmd{id, true}; }).wait_for(closeWait + teardownWait);
}

void Engine::restoreLeftProxy() {
  ask([](uint64_t id) { return RestoreCmd{id}; }).wait_for(teardownWait);
}

void Engine::routeChanged() {
  post({RouteChanged{}, {}});
}

void Engine::woke() {
  post({Woke{}, {}});
}

// ---- the loop ------------------------------------------------------------------

void Engine::loop() {
  std::unique_lock lock(qMu);
  for (;;) {
    auto ready = [&] { return stopping || !queue.empty(); };
    if (timers.empty()) {
      qWake->wait(lock, ready);
    } else {
      // The multimap is sorted by time, so its first entry is the next timer due; a new event or
      // the end of the engine wakes the loop sooner.
      qWake->wait_until(lock, timers.begin()->first, ready);
    }
    if (stopping) return;
    std::optional<Item> item;
    // A due timer goes ahead of the queue: with one due and three events waiting, the timer is
    // stepped first and the three stay in order.
    if (!timers.empty() && timers.begin()->first <= Clock::now()) {
      item = Item{timers.begin()->second, {}};
      timers.erase(timers.begin());
    } else if (!queue.empty()) {
      item = std::move(queue.front());
      queue.pop_front();
    }
    if (!item) continue;
    // Released for the step, since performing an answer or counting a slow action takes qMu again,
    // and other threads must be able to post meanwhile.
    lock.unlock();
    step(*item);
    lock.lock();
  }
}

void Engine::step(const Item& item) {
  if (item.poke) item.poke(model);
  LinkStep next = linkStep(std::move(model), item.event, Clock::now());
  model = std::move(next.model);
  // Stored before the actions are performed: a slow action captures this value as its own
  // generation, and with the old one it would look cancelled from the start.
  liveGen = model.gen;
  // Published before any answer is delivered, so a caller woken by its answer already reads the
  // state that the decision led to.
  publish();
  for (Action& a : next.actions) perform(a);
}

void Engine::perform(Action& action) {
  if (auto* a = std::get_if<Answer>(&action)) {
    std::promise<Answer> promise;
    {
      std::lock_guard lock(qMu);
      auto it = waiting.find(a->id);
      // Each promise is removed once answered, so a second answer with the same id, or one nobody
      // waits for, is dropped.
      if (it == waiting.end()) return;
      promise = std::move(it->second);
      waiting.erase(it);
    }
    promise.set_value(std::move(*a));
  } else if (auto* s = std::get_if<SaveMode>(&action)) {
    // A failed write leaves the mode in force until exit.
    writeFile(routeFile(), s->mode, 0600);
  } else if (auto* h = std::get_if<HoldShutdown>(&action)) {
    platform::holdShutdown(h->on);
  } else if (auto* t = std::get_if<Arm>(&action)) {
    // Nothing here removes a timer early; it fires with the generation it was armed under.
    timers.emplace(Clock::now() + t->after, TimerFired{t->gen, t->kind});
  } else {
    runSlow(std::move(action));
  }
}

// Each slow action runs on a thread of its own and posts its one result; it
// sees its cancellation when the model's generation has moved on.
void Engine::runSlow(Action action) {
  // Route changes, sleep and the session's end matter only to a
  // connection: nothing watches them before the first.
  if (std::holds_alternative<Prepare>(action) && !watchingSystem) {
    watchingSystem = true;
    watchSystemEvents(*this);
  }
  uint64_t gen = liveGen;
  {
    std::lock_guard lock(qMu);
    ++actionsRunning;
  }
  std::thread([this, gen, action = std::move(action)]() mutable {
    CancelCheck cancelled = [this, gen] { return liveGen != gen; };
    Event result = runSlowly(action, cancelled);
    // post takes qMu itself, so it comes before the lock below. The count drops only afterwards,
    // which keeps the destructor waiting until this thread is done with the queue.
    post({std::move(result), {}});
    std::lock_guard lock(qMu);
    --actionsRunning;
    actionsDone.notify_all();
  }).detach();
}

Event Engine::runSlowly(Action& action, const CancelCheck& cancelled) {
  return std::visit(
      [&](auto& a) -> Event {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Prepare>) {
          return prepareConnection(a, cancelled);
        } else if constexpr (std::is_same_v<A, Start>) {
          return startConnection(a, proxy, cancelled);
        } else if constexpr (std::is_same_v<A, Verify>) {
          return Verified{a.gen, verifyTunnel(a.beforeIP, cancelled)};
        } else if constexpr (std::is_same_v<A, Retry>) {
          return retryConnection(a, cancelled);
        } else if constexpr (std::is_same_v<A, Check>) {
          std::string err = verifyTunnel(a.beforeIP, cancelled);
          // The error is blanked when the check was cancelled, so that a check cut short is not
          // reported as a failed tunnel.
          return Checked{a.gen, a.core, a.why, cancelled() ? "" : err};
        } else if constexpr (std::is_same_v<A, LookAtRoute>) {
          return lookAtRoute(a.pin);
        } else if constexpr (std::is_same_v<A, LookForNetwork>) {
          return NetworkSeen{networkPresent()};
        } else if constexpr (std::is_same_v<A, Teardown>) {
          return tearDownConnection(a, proxy);
        } else if constexpr (std::is_same_v<A, Undo>) {
          undoStart(a);
          return Undone{};
        } else {
          return Held{};
        }
      },
      action);
}
