/*
 * Answers X errors about a vanished window or drawable itself and passes the others to the handler
 * it replaced, if there was one.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "x11_errors.h"

namespace platform {

namespace {

XErrorHandler gdkErrorHandler = nullptr;

int onXError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return gdkErrorHandler ? gdkErrorHandler(display, error) : 0;
}

}  // namespace

void tolerateLostWindows() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  XErrorHandler previous = XSetErrorHandler(onXError);
  // A repeated call gets onXError back; storing that would make the handler call itself forever.
  if (previous != onXError) gdkErrorHandler = previous;
}

}  // namespace platform
