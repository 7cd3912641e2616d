// The public-address probe and the check that traffic leaves through the node.
#pragma once

#include <string>

#include "http.h"

// proxy: "" for a direct probe, else "socks5h://host:port" or "http://host:port".
// Returns the trimmed answer, or "" with err set; a cancellation ends it at once.
std::string fetchIP(const std::string& proxy, std::string& err, const CancelCheck& cancelled = {});
// Returns the error text for the user, "" when the connection is accepted.
std::string verifyTunnel(const std::string& beforeIP, const CancelCheck& cancelled = {});
