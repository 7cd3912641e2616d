// The client and its root helper speak over a Unix stream socket pair: each
// message is a 4-byte big-endian length and that many bytes of JSON, with any
// descriptors it carries attached to its first bytes (SCM_RIGHTS).
#pragma once

#include <string>
#include <vector>

#include "fd_linux.h"

namespace platform {

// The most descriptors one message may carry.
inline constexpr size_t maxMessageDescriptors = 8;

// Sends one message whole; "" or the error text.
std::string sendMessage(int sock, const std::string& body, const std::vector<int>& fds = {});

enum class Received { Message, Closed, Broken };

// Reads one message of at most limit bytes. Closed: the other end closed
// between messages; Broken: a failed read, a cut or oversized message, or
// more descriptors than a message may carry. Descriptors received belong to
// the caller (close-on-exec), also with Broken.
Received receiveMessage(int sock, size_t limit, std::string& body, std::vector<int>& fds);

// Closes and forgets every descriptor in fds.
void closeAll(std::vector<int>& fds);

}  // namespace platform
