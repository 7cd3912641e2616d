// Plain blocking sockets for devcore: listeners, outgoing connections limited
// to loopback destinations, and the byte relay between two connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A listening IPv4 socket on host:port, or -1 with err set.
int listenOn(const std::string& host, uint16_t port, std::string& err);

// The node address as a source for outgoing connections: host when it is an
// IPv4 loopback address (every 127/8 address is local), else "".
std::string loopbackSource(const std::string& host);

// Every later outgoing connection carries this mark (SO_MARK); 0: none.
void markOutgoing(uint32_t mark);

enum class DialResult { ok, refused, failed };

// Resolves host itself (IPv4) and connects to it from source ("" = any). A
// destination outside 127.0.0.0/8 is refused before any packet is sent.
DialResult dialLoopback(const std::string& host, uint16_t port, const std::string& source, int& fd,
                        std::string& err);

bool readExact(int fd, void* buf, size_t n);
bool writeAll(int fd, const void* buf, size_t n);
bool writeAll(int fd, const std::string& s);

// Copies bytes both ways until both directions have ended, then closes both.
void relay(int a, int b);

// One line to standard output (the client sends it to xray.log), written in a
// single call so lines of different connections do not interleave.
void logLine(const std::string& line);
