// Start-up, the window and shutdown of the client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server.h"

// The control service's router: the eight local endpoints in their order and
// the page's files at "/", each behind the caller check for this port; the
// local endpoints also want the local API key.
Router buildRouter(uint16_t port, const std::string& key);

// Listens on 127.0.0.1:47821, else on a loopback port the system picks;
// nullptr when neither can be had.
std::shared_ptr<Listener> openControlListener();

// Serves the router on the listener from a background thread, refusing
// connections of other OS users.
void serveInBackground(std::shared_ptr<Listener> listener, const std::string& key);

// Cancels what runs, then tears the connection down (a connect still
// running gets a few seconds to stop first): the exit clean-up.
void exitCleanup();

// Opens the window on url and runs it until the user closes it; the exit
// clean-up (disconnect, then the window's destruction) runs however this is
// left. Returns 0, or 1 when no window could be had.
int runWindow(const std::string& url);

// The whole life of the client; returns the process exit status.
int runClient();
