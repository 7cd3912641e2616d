// The desktop's settings (GSettings) are used from one thread of their own,
// which runs a main context of its own: the settings backend's file monitors
// and change signals are dispatched there, and no call waits for the window's
// main loop to finish drawing. Other threads hand their work over and wait.
#pragma once

#include <functional>

namespace platform {

// Runs work on the settings thread (started by the first call in a process)
// and returns when it is done.
void onSettingsThread(const std::function<void()>& work);

}  // namespace platform
