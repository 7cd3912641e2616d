// The window's libraries (X11, GDK, GTK 3, WebKitGTK) are loaded when the
// window is made, not at start: a process that never opens a window (the
// root helper, a log-on restore) never maps them, and so never runs any of
// their code.
#pragma once

namespace platform {

// Loads the libraries and binds every function of theirs the client calls;
// false when one is missing, and then none of them may be called. Once true,
// later calls return true at once.
bool loadWindowLibraries();

}  // namespace platform
