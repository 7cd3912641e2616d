/*
 * Passes system events to the engine, which the callbacks hold by reference, so it must outlive
 * them.
 */
#include "watch.h"

#include "platform.h"

void watchSystemEvents(Engine& engine) {
  platform::watchSystem({[&engine] { engine.routeChanged(); }, [&engine] { engine.woke(); },
                         [&engine] { engine.exitCleanup(); }});
}
