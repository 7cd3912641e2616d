// What happens when the window's display goes away under it.
#pragma once

#include <functional>

namespace platform {

// GDK ends the process at once when its connection to the display breaks
// (its X server ended, the Wayland compositor gone). From this call on,
// cleanup runs first instead, once, on the first thread that sees the loss
// (another one that sees it waits), and the process then ends with status 1.
// cleanup must not touch the display. Call after GTK has opened its display.
void onDisplayLost(std::function<void()> cleanup);

}  // namespace platform
