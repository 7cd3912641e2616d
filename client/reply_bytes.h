// The bytes of a plain reply written straight into one buffer, without
// building a message object per request.
#pragma once

#include <string>
#include <string_view>

#include "server.h"

// Writes the status line, Date, the reply's headers in order, Connection when
// keepAlive differs from the version's default, Content-Length and, unless
// head, the body: the same bytes the general HTTP writer gives. Returns false,
// out unspecified, for a reply it does not cover (a status without a body,
// headers the writer would merge or change, another HTTP version); such a
// reply goes through the general writer.
bool writePlainReply(const Reply& reply, unsigned version, bool keepAlive, bool head,
                     std::string_view date, std::string& out);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view httpDateNow();
