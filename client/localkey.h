// The per-start key of the local API. Only the client's own page (which gets
// it in its URL's fragment) and the user's own tools (which read it from
// local-key in the data folder) can send it.
#pragma once

#include <string>
#include <string_view>

// The header that carries the key on every request to /local/.
inline constexpr std::string_view localKeyHeader = "X-Korvo-Key";

// 32 random bytes as 64 lower-case hex characters; empty when the system's
// random source fails.
std::string newLocalKey();

// Replaces local-key in the data folder (owner only); returns the error text.
std::string saveLocalKey(const std::string& key);

// Compares in time that depends only on the lengths, not on the contents.
bool sameKey(std::string_view expected, std::string_view given);
