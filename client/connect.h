// The connect pipeline: the one place where a connection is built.
#pragma once

#include "server.h"

void handleConnect(const Request& req, Reply& reply);
