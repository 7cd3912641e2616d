// The DNS answers devcore gives on its TUN device, as the node's resolver
// would: every name has an A record of its own inside 198.18.0.0/15, the same
// on every run, and no record of any other type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The address (host byte order) the A record of name gets. name is matched
// without regard to ASCII case; the network and broadcast addresses of the
// range are never given.
uint32_t dnsAddressFor(const std::string& name);

// The answer to one DNS query message (no TCP length prefix): an A record
// (TTL 60) for a class IN question of type A, NOERROR with no records for
// any other. nullopt for anything that is not one well-formed question.
std::optional<std::string> dnsAnswer(const uint8_t* query, size_t size);
