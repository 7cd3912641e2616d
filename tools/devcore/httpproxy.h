// The HTTP inbound: CONNECT tunnels and plain requests in absolute form.
#pragma once

#include <string>

// Serves one accepted connection and closes it; source as for serveSocks.
void serveHttpProxy(int client, const std::string& source);
