// The bytes of a plain reply written straight into one buffer, without
// building a message object per request.
#pragma once

#include <string>
#include <string_view>

#include "server.h"

// Writes the head of a reply into out: the status line, Date, the reply's
// headers in order, Connection when keepAlive differs from the version's
// default, Content-Length of the body and the blank line; the same bytes the
// general HTTP writer gives before the body. Returns false, out unspecified,
// for a reply it does not cover (a status without a body, headers the writer
// would merge or change, another HTTP version); such a reply goes through the
// general writer.
bool writePlainHead(const Reply& reply, unsigned version, bool keepAlive, std::string_view date,
                    std::string& out);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view httpDateNow();
