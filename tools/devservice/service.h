// The HTTP side of devservice: the account API, the user's core
// configuration, the address echo and the development archives.
#pragma once

#include <string>

#include "accounts.h"
#include "server.h"

struct Service {
  Accounts accounts;
  std::string distDir;
};

// The router over a service that outlives it.
Router serviceRouter(Service& service);
