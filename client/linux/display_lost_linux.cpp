#include "display_lost_linux.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

std::function<void()> lostCleanup;
std::atomic<bool> cleanupStarted{false};
thread_local bool cleaningHere = false;

// The first thread to see the loss runs the clean-up and ends the process;
// any other waits for that end, and a loss seen again from inside the
// clean-up ends the process at once. Nothing returns into the library that
// saw the loss.
[[noreturn]] void displayLost() {
  if (!cleaningHere && !cleanupStarted.exchange(true)) {
    cleaningHere = true;
    if (lostCleanup) lostCleanup();
    _exit(1);
  }
  if (cleaningHere) _exit(1);
  for (;;) pause();
}

// The functions of the window's libraries (loaded globally) found by name:
// the I/O error's exit handler exists only from libX11 1.7 on, the Wayland
// ones only where GDK was built with Wayland.
template <typename Function>
Function find(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

int onIOError(Display*) {
  displayLost();
}

void onIOErrorExit(Display*, void*) {
  displayLost();
}

// Xlib calls the I/O error handler when the connection breaks, then its exit
// handler, whose default ends the process; GDK's own handler ends it too.
void watchX11(GdkDisplay* display) {
  if (auto setHandler = find<XIOErrorHandler (*)(XIOErrorHandler)>("XSetIOErrorHandler"))
    setHandler(onIOError);
  auto setExit = find<void (*)(Display*, XIOErrorExitHandler, void*)>("XSetIOErrorExitHandler");
  auto xdisplay = find<Display* (*)(GdkDisplay*)>("gdk_x11_display_get_xdisplay");
  if (setExit && xdisplay) setExit(xdisplay(display), onIOErrorExit, nullptr);
}

struct wl_display* wayland = nullptr;
int waylandFd = -1;
int (*waylandError)(struct wl_display*) = nullptr;

// The compositor has closed the connection, or ended it with an error.
bool waylandGone() {
  pollfd p{waylandFd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return true;
  return waylandError && waylandError(wayland) != 0;
}

bool fromGdk(const GLogField* fields, gsize count) {
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 || !fields[i].value) continue;
    const char* value = static_cast<const char*>(fields[i].value);
    size_t length = fields[i].length < 0 ? std::strlen(value) : size_t(fields[i].length);
    return std::string_view(value, length) == "Gdk";
  }
  return false;
}

// GDK's Wayland backend logs a message and ends the process when a read, a
// dispatch or a flush of the connection fails; the message is the last
// moment to step in.
GLogWriterOutput writeLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & G_LOG_LEVEL_MESSAGE) && fromGdk(fields, count) && waylandGone()) displayLost();
  return g_log_writer_default(level, fields, count, nullptr);
}

void watchWayland(GdkDisplay* display) {
  auto type = find<GType (*)()>("gdk_wayland_display_get_type");
  if (!type || !G_TYPE_CHECK_INSTANCE_TYPE(display, type())) return;
  auto get = find<struct wl_display* (*)(GdkDisplay*)>("gdk_wayland_display_get_wl_display");
  auto fd = find<int (*)(struct wl_display*)>("wl_display_get_fd");
  waylandError = find<int (*)(struct wl_display*)>("wl_display_get_error");
  if (!get || !fd || !(wayland = get(display))) return;
  waylandFd = fd(wayland);
  g_log_set_writer_func(writeLog, nullptr, nullptr);
}

}  // namespace

void onDisplayLost(std::function<void()> cleanup) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  lostCleanup = std::move(cleanup);
  if (GDK_IS_X11_DISPLAY(display))
    watchX11(display);
  else
    watchWayland(display);
}

}  // namespace platform
