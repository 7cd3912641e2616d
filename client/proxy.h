// The per-user system proxy, pointed at the core's HTTP inbound and back.
#pragma once

#include <string>

// Switches the proxy on (saving the user's own values once) or off (putting
// them back). Returns the error text, "" on success.
std::string setProxy(bool on);
void notifyProxy();
// At start-up: puts back the user's values saved by an instance that ended
// while the proxy was on (or switches off a proxy still pointing at the core).
void restoreSavedProxy();
