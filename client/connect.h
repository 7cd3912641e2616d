// The connect pipeline: the one place where a connection is built.
#pragma once

#include "engine.h"
#include "server.h"

void handleConnect(Engine& engine, const Request& req, Reply& reply);
// Runs on the I/O thread: cancels at once, and defers the teardown to its
// route's workers.
void handleDisconnect(Engine& engine, const Request& req, Reply& reply);
