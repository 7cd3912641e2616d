#include "settings_thread_linux.h"

#include <glib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct Job {
  const std::function<void()>& work;
  bool done = false;
};

// The jobs handed over, oldest first, and their completion, all under one
// lock that the thread sanitizer sees; GLib's own hand-over only wakes the
// thread.
std::mutex mu;
std::condition_variable doneCv;
std::deque<Job*> queue;
GMainContext* context = nullptr;
pid_t contextPid = 0;
std::thread::id settingsThread;

gboolean runJobs(gpointer) {
  std::unique_lock lock(mu);
  while (!queue.empty()) {
    Job* job = queue.front();
    queue.pop_front();
    lock.unlock();
    job->work();
    lock.lock();
    job->done = true;
    doneCv.notify_all();
  }
  return G_SOURCE_REMOVE;
}

void runLoop(GMainContext* ctx) {
  g_main_context_push_thread_default(ctx);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  g_main_loop_run(loop);
}

// The thread of this process (a forked child starts its own); mu held.
GMainContext* settingsContext() {
  if (context && contextPid == getpid()) return context;
  context = g_main_context_new();
  contextPid = getpid();
  std::thread thread(runLoop, context);
  settingsThread = thread.get_id();
  thread.detach();
  return context;
}

}  // namespace

void onSettingsThread(const std::function<void()>& work) {
  Job job{work};
  std::unique_lock lock(mu);
  GMainContext* ctx = settingsContext();
  if (std::this_thread::get_id() == settingsThread) {
    lock.unlock();
    work();
    return;
  }
  queue.push_back(&job);
  lock.unlock();
  GSource* wake = g_idle_source_new();
  g_source_set_callback(wake, runJobs, nullptr, nullptr);
  g_source_attach(wake, ctx);
  g_source_unref(wake);
  lock.lock();
  doneCv.wait(lock, [&] { return job.done; });
}

}  // namespace platform
