// The system's events on Linux: the routing table over rtnetlink, and
// logind's sleep and shutdown signals and its shutdown inhibitor over the
// system bus. Every GLib object here belongs to one thread of its own, with
// its own main context and its own bus connection, so the events arrive
// whether or not a window's main loop runs and never wait behind it.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "../platform.h"
#include "route_linux.h"

namespace platform {

namespace {

const char* const login1 = "org.freedesktop.login1";
const char* const login1Path = "/org/freedesktop/login1";
const char* const login1Manager = "org.freedesktop.login1.Manager";

// Set before the thread starts, then only read; never destroyed, as the
// thread may still use it while the process exits.
SystemWatch& watch = *new SystemWatch;
std::atomic<GMainContext*> context;  // the watch thread's; others only invoke on it
GDBusConnection* bus;                // touched on the watch thread only
// The watch thread's; never destroyed either.
std::string& defaultRoute = *new std::string;

// The inhibitor's descriptor, and whether one is wanted; a descriptor that
// arrives when none is wanted any more is closed at once.
std::mutex holdMu;
bool holdWanted = false;
int heldFd = -1;

void release() {
  std::lock_guard lock(holdMu);
  holdWanted = false;
  if (heldFd >= 0) close(heldFd);
  heldFd = -1;
}

std::string currentDefaultRoute() {
  return probeLine("/proc/net/route", "/sys/class/net");
}

gboolean onRouteMessages(gint fd, GIOCondition, gpointer) {
  char buf[8192];
  // ENOBUFS says messages were lost; the table is read afresh either way.
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS || errno == EINTR) {
  }
  std::string now = currentDefaultRoute();
  if (now != defaultRoute) {
    defaultRoute = now;
    if (watch.routeChanged) watch.routeChanged();
  }
  return G_SOURCE_CONTINUE;
}

void watchRoutes() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return;
  }
  defaultRoute = currentDefaultRoute();
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(onRouteMessages), nullptr, nullptr);
  g_source_attach(source, context.load());
  g_source_unref(source);
}

void onLogindSignal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                    GVariant* parameters, gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  std::string signal = name;
  if (signal == "PrepareForSleep" && !starting && watch.resumed) watch.resumed();
  if (signal == "PrepareForShutdown" && starting) {
    // The clean-up waits for locks and child programs: never on this thread.
    std::thread([] {
      if (watch.shutdownAhead) watch.shutdownAhead();
      release();
    }).detach();
  }
}

// No system bus, or none that answers: the rest works without it.
void watchLogind() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
    g_dbus_connection_signal_subscribe(bus, login1, login1Manager, member, login1Path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onLogindSignal, nullptr, nullptr);
  }
}

void run() {
  g_main_context_push_thread_default(context.load());
  watchRoutes();
  watchLogind();
  GMainLoop* loop = g_main_loop_new(context.load(), FALSE);
  g_main_loop_run(loop);
}

void onInhibited(GObject*, GAsyncResult* result, gpointer) {
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, result, nullptr);
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  if (fd < 0) return;
  std::lock_guard lock(holdMu);
  if (holdWanted && heldFd < 0) {
    heldFd = fd;
  } else {
    close(fd);
  }
}

gboolean askInhibit(gpointer) {
  if (!bus) return G_SOURCE_REMOVE;
  g_dbus_connection_call_with_unix_fd_list(
      bus, login1, login1Path, login1Manager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", "Korvo", "Возвращает системный прокси и маршрут",
                    "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, onInhibited, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void watchSystem(SystemWatch w) {
  static std::once_flag once;
  std::call_once(once, [&] {
    watch = std::move(w);
    context = g_main_context_new();
    std::thread(run).detach();
  });
}

void holdShutdown(bool hold) {
  if (!hold) return release();
  {
    std::lock_guard lock(holdMu);
    if (holdWanted || !context.load()) return;
    holdWanted = true;
  }
  g_main_context_invoke(context.load(), askInhibit, nullptr);
}

}  // namespace platform
