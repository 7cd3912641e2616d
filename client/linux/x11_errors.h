// Keeps the process alive when its window is destroyed from outside.
#pragma once

namespace platform {

// GDK ends the process on any X error it did not expect. When the window is
// destroyed by another client (a window manager's kill, `xdotool
// windowclose`), GTK and WebKit still touch it for a moment; the errors that
// causes are ignored so that the loss is handled as a close and the exit
// clean-up still runs. Call after GTK has opened its display.
void tolerateLostWindows();

}  // namespace platform
