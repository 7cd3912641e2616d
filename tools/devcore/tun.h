// A real TUN device for devcore run as root: made as the TUN inbound's
// settings ask (name, IPv4 address, MTU, routes through it), the DNS that
// arrives on it answered and the rest counted and dropped (tun_packets.h),
// and gone with the process (the device is not persistent, so the kernel
// removes it and its routes when the last descriptor closes, a kill -9
// included).
#pragma once

#include <string>

#include "config.h"

// Makes and configures the device; fd is its descriptor. "" or why not.
std::string openTun(const TunSettings& settings, int& fd);

// Answers the DNS that arrives on fd and drops the rest, logging both counts
// at most once a second ("devcore: tun NAME: N dns answers, M packets
// dropped"). mtu: the device's.
void drainTun(int fd, const std::string& name, int mtu);
