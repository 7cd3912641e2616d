// The SOCKS5 inbound: no authentication, CONNECT only.
#pragma once

#include <string>

// Serves one accepted connection and closes it; source is the address outgoing
// connections are bound to ("" = any).
void serveSocks(int client, const std::string& source);
