#include "glib_owner_linux.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Work handed to the main loop. Whoever moves it out of Queued runs it: the
// main loop's dispatch, or the caller itself once the loop is gone.
struct Job {
  enum State { Queued, Taken, Done };
  std::function<void()> work;
  std::mutex m;
  std::condition_variable cv;
  State state = Queued;

  bool take() {
    std::lock_guard lock(m);
    if (state != Queued) return false;
    state = Taken;
    return true;
  }
  void finish() {
    std::lock_guard lock(m);
    state = Done;
    cv.notify_all();
  }
};

// Jobs handed over, oldest first. They pass through this queue rather than
// through GLib's own hand-over, so every step is ordered by a lock that the
// thread sanitizer sees; each hand-over sends one wake-up to the main loop.
std::mutex queueMu;
std::deque<std::shared_ptr<Job>> queue;

gboolean dispatchJob(gpointer) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(queueMu);
    if (queue.empty()) return G_SOURCE_REMOVE;
    job = std::move(queue.front());
    queue.pop_front();
  }
  if (job->take()) {
    job->work();
    job->finish();
  }
  return G_SOURCE_REMOVE;
}

// Callers without a main loop take turns here, so the context is acquired by
// one of them at a time and a failed acquire always means the main loop.
std::mutex directMu;

bool runIfOwner(GMainContext* ctx, const std::function<void()>& work) {
  std::lock_guard lock(directMu);
  if (!g_main_context_acquire(ctx)) return false;
  work();
  g_main_context_release(ctx);
  return true;
}

}  // namespace

void onGlibOwner(const std::function<void()>& work) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    work();
    return;
  }
  if (runIfOwner(ctx, work)) return;
  auto job = std::make_shared<Job>();
  job->work = work;
  {
    std::lock_guard lock(queueMu);
    queue.push_back(job);
  }
  g_main_context_invoke(ctx, dispatchJob, nullptr);
  std::unique_lock lock(job->m);
  while (job->state != Job::Done) {
    if (job->cv.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::no_timeout)
      continue;
    if (job->state != Job::Queued) continue;
    // The main loop may have ended after the hand-over; then nobody else
    // will run the job, so the caller does once it can own the context.
    lock.unlock();
    bool ranHere = false;
    runIfOwner(ctx, [&] {
      if (!job->take()) return;
      job->work();
      job->finish();
      ranHere = true;
    });
    lock.lock();
    if (ranHere) break;
  }
}

}  // namespace platform
