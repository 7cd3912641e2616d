/*
 * Serves one SOCKS5 client from greeting to close. serveSocks runs the exchange in protocol order:
 * method negotiation, request header, destination, port, then the outgoing connection, the reply
 * and the byte relay. The helpers read from the same blocking stream, so each must consume exactly
 * its own bytes or the next read starts in the wrong place.
 */
#include "socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "net.h"

namespace {

enum Reply : uint8_t {
  succeeded = 0,
  generalFailure = 1,
  notAllowed = 2,
  hostUnreachable = 4,
  commandNotSupported = 7,
  addressNotSupported = 8,
};

// The bound address and port are copied raw because sockaddr_in already holds them in network byte
// order. Without bound they stay zero, as in failure replies.
void sendReply(int fd, uint8_t code, const sockaddr_in* bound = nullptr) {
  uint8_t msg[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  if (bound) {
    std::memcpy(msg + 4, &bound->sin_addr, 4);
    std::memcpy(msg + 8, &bound->sin_port, 2);
  }
  writeAll(fd, msg, sizeof msg);
}

bool negotiate(int fd) {
  uint8_t head[2];
  if (!readExact(fd, head, 2) || head[0] != 5) return false;
  uint8_t methods[255];
  if (!readExact(fd, methods, head[1])) return false;
  for (int i = 0; i < head[1]; ++i) {
    // The length is passed explicitly because the literal contains a zero byte.
    if (methods[i] == 0) return writeAll(fd, "\x05\x00", 2);
  }
  writeAll(fd, "\x05\xff", 2);
  return false;
}

// Reads the destination of a request; code is set when it cannot be served.
bool readDestination(int fd, uint8_t atyp, std::string& host, uint8_t& code) {
  if (atyp == 1) {
    in_addr a{};
    if (!readExact(fd, &a, 4)) return false;
    char text[INET_ADDRSTRLEN];
    host = inet_ntop(AF_INET, &a, text, sizeof text);
    return true;
  }
  if (atyp == 3) {
    uint8_t len;
    if (!readExact(fd, &len, 1)) return false;
    host.resize(len);
    return readExact(fd, host.data(), len);
  }
  if (atyp == 4) {
    uint8_t skip[16];
    // The 16 address bytes are still read, so that the port lines up and the client gets a proper
    // reply.
    code = addressNotSupported;
    return readExact(fd, skip, 16);
  }
  return false;
}

}  // namespace

void serveSocks(int client, const std::string& source) {
  uint8_t req[4];
  std::string host;
  uint8_t code = succeeded;
  uint16_t port = 0;
  if (!negotiate(client) || !readExact(client, req, 4) || req[0] != 5 ||
      !readDestination(client, req[3], host, code) || !readExact(client, &port, 2)) {
    close(client);
    return;
  }
  port = ntohs(port);
  // An address error wins over a command error: command 2 with an IPv6 destination is answered
  // with 8, not 7.
  if (code == succeeded && req[1] != 1) code = commandNotSupported;
  if (code != succeeded) {
    sendReply(client, code);
    close(client);
    return;
  }
  int out = -1;
  std::string err;
  DialResult r = dial(host, port, source, out, err);
  if (r != DialResult::ok) {
    logLine("devcore: socks " + host + ":" + std::to_string(port) + " rejected: " + err);
    sendReply(client, r == DialResult::refused ? notAllowed : hostUnreachable);
    close(client);
    return;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(out, reinterpret_cast<sockaddr*>(&bound), &len);
  sendReply(client, succeeded, &bound);
  // relay closes both descriptors, so there is no close here.
  relay(client, out);
}
