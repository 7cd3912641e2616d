// The saved account: token, email and password, protected for the current user.
#pragma once

#include "server.h"

void handleSession(const Request& req, Reply& reply);
