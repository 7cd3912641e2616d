// GLib objects (GSettings and the rest) belong to the thread that owns GLib's
// default main context: the GTK main loop while the window runs. Other threads
// hand their work over and wait for it.
#pragma once

#include <functional>

namespace platform {

// Runs work on the owner of the default main context and returns when it is
// done. When no thread owns the context (before the window opens, after it
// closed, in programs without a window) the caller takes ownership for the
// length of the call, so the work never runs beside a main-loop dispatch.
void onGlibOwner(const std::function<void()>& work);

}  // namespace platform
