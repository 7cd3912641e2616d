// The public-address probe and the check that traffic leaves through the node.
#pragma once

#include <string>

#include "http.h"

// proxy: "" for a direct probe, else "socks5h://host:port" or "http://host:port".
// Returns the trimmed answer, or "" with err set; a cancellation ends it at once.
std::string fetchIP(const std::string& proxy, std::string& err, const CancelCheck& cancelled = {});
// Returns the error text for the user, "" when the connection is accepted.
std::string verifyTunnel(const std::string& beforeIP, const CancelCheck& cancelled = {});

// In the TUN form: waits, at most a few seconds, for the core's device to
// carry a far address; "" once it does, else why not.
std::string awaitTunDevice(const CancelCheck& cancelled = {});
// Asks the system's resolver a question, which the leak guard sends through
// the tunnel; "" when it was answered, else why not.
std::string resolveThroughTunnel();
