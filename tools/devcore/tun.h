// A real TUN device for devcore run as root: made as the TUN inbound's
// settings ask (name, IPv4 address, MTU, routes through it), read and counted
// but never answered, and gone with the process (the device is not
// persistent, so the kernel removes it and its routes when the last
// descriptor closes, a kill -9 included).
#pragma once

#include <string>

#include "config.h"

// Makes and configures the device; fd is its descriptor. "" or why not.
std::string openTun(const TunSettings& settings, int& fd);

// Reads and drops what arrives on fd, logging the count at most once a second.
void drainTun(int fd, const std::string& name);
