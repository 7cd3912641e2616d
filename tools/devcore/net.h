// Plain blocking sockets for devcore: listeners, outgoing connections limited
// to loopback destinations (and the direct domains once allowed), and the byte
// relay between two connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A listening IPv4 socket on host:port, or -1 with err set.
int listenOn(const std::string& host, uint16_t port, std::string& err);

// The node address as a source for outgoing connections: host when it is an
// IPv4 loopback address (every 127/8 address is local), else "".
std::string loopbackSource(const std::string& host);

// Every later outgoing connection carries this mark (SO_MARK); 0: none.
void markOutgoing(uint32_t mark);

// Names (and their subdomains) that later outgoing connections may reach
// wherever they resolve, from the default address, as the direct outbound;
// bound to device (when not "") so that they leave by it, not by the TUN
// device's routes.
void allowDirect(std::vector<std::string> domains, std::string device);

// The device of the main table's IPv4 default route, "" when there is none.
std::string defaultRouteDevice();

enum class DialResult { ok, refused, failed };

// Resolves host itself (IPv4) and connects to it from source ("" = any). A
// destination outside 127.0.0.0/8 that is not an allowed direct name is
// refused before any packet is sent.
DialResult dial(const std::string& host, uint16_t port, std::string source, int& fd,
                std::string& err);

bool readExact(int fd, void* buf, size_t n);
bool writeAll(int fd, const void* buf, size_t n);
bool writeAll(int fd, const std::string& s);

// Copies bytes both ways until both directions have ended, then closes both.
void relay(int a, int b);

// One line to standard output (the client sends it to xray.log), written in a
// single call so lines of different connections do not interleave.
void logLine(const std::string& line);
