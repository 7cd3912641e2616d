/*
 * Serves one HTTP proxy client per call, on a blocking socket. The request head is read and split,
 * then CONNECT goes to tunnel and other methods to forward; both dial the target, pass on what was
 * read past the head and let relay copy bytes until the connection ends. Failures before the relay
 * are mostly answered with a short plain-text response. Ownership of the client socket follows the
 * return value: true means relay has closed it, false leaves that to serveHttpProxy.
 */
#include "httpproxy.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "net.h"

namespace {

constexpr size_t headLimit = 64 * 1024;

struct ProxyRequest {
  std::string method, target, version;
  std::vector<std::string> headerLines;
  std::string rest;  // bytes read beyond the head
};

bool readHead(int fd, ProxyRequest& req) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one 4096-byte chunk.
    if (buf.size() > headLimit) return false;
    char chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
  }
  // For CONNECT these are early tunnel bytes, otherwise the start of the body. They have left the
  // socket already, so relay will not see them and the callers must send them.
  req.rest = buf.substr(end + 4);
  std::istringstream lines(buf.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // getline splits at the line feed and leaves the carriage return. The last line has none,
  // because the text was cut before the closing CRLFCRLF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  first >> req.method >> req.target >> req.version;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    req.headerLines.push_back(line);
  }
  return !req.method.empty() && !req.target.empty() && !req.version.empty();
}

// "host:port" or "host" (with defaultPort); brackets around the host dropped.
bool splitHostPort(const std::string& authority, uint16_t defaultPort, std::string& host,
                   uint16_t& port) {
  std::string rest = authority;
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  port = defaultPort;
  // A colon counts as the port separator only after any bracket: "[::1]:8080" gives port 8080,
  // while "[::1]" keeps the default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    std::string digits = rest.substr(colon + 1);
    // Five digits at most keeps stoul from overflowing; 0 and values such as 70000 are turned down
    // just below.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long n = std::stoul(digits);
    if (n == 0 || n > 65535) return false;
    port = static_cast<uint16_t>(n);
    rest = rest.substr(0, colon);
  }
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
  }
  host = rest;
  return !host.empty();
}

// Names include the colon, so the prefix match takes "Connection: close" in any letter case but
// not "Connection-Info: x".
bool hopByHop(const std::string& line) {
  static const char* names[] = {
      "proxy-connection:", "proxy-authorization:", "connection:", "keep-alive:"};
  for (const char* name : names) {
    if (strncasecmp(line.c_str(), name, strlen(name)) == 0) return true;
  }
  return false;
}

void answer(int fd, const std::string& status, const std::string& text) {
  // The extra 1 in the length counts the newline added after the text.
  writeAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n");
}

// Connects to host:port for the client, answering the failure when it cannot.
int open(int client, const std::string& host, uint16_t port, const std::string& source) {
  int out = -1;
  std::string err;
  DialResult r = dial(host, port, source, out, err);
  if (r == DialResult::ok) return out;
  logLine("devcore: http " + host + ":" + std::to_string(port) + " rejected: " + err);
  // Refused is dial's verdict on the destination itself; resolving, socket setup and connecting
  // errors are reported as 502.
  if (r == DialResult::refused) {
    answer(client, "403 Forbidden", err);
  } else {
    answer(client, "502 Bad Gateway", err);
  }
  return -1;
}

// Both return true once the connection has been handed to relay(), which closes it.
bool tunnel(int client, const ProxyRequest& req, const std::string& source) {
  std::string host;
  uint16_t port;
  if (!splitHostPort(req.target, 443, host, port)) {
    answer(client, "400 Bad Request", "host:port expected");
    return false;
  }
  int out = open(client, host, port, source);
  if (out < 0) return false;
  // The client must see the 200 before any tunnel bytes, so it is written before relay starts. On
  // failure only the outgoing socket is closed here.
  if (!writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !writeAll(out, req.rest)) {
    close(out);
    return false;
  }
  relay(client, out);
  return true;
}

bool forward(int client, const ProxyRequest& req, const std::string& source) {
  const std::string scheme = "http://";
  if (req.target.compare(0, scheme.size(), scheme) != 0) {
    answer(client, "400 Bad Request", "absolute http:// target expected");
    return false;
  }
  size_t slash = req.target.find('/', scheme.size());
  std::string authority = req.target.substr(scheme.size(), slash - scheme.size());
  std::string path = slash == std::string::npos ? "/" : req.target.substr(slash);
  std::string host;
  uint16_t port;
  if (!splitHostPort(authority, 80, host, port)) {
    answer(client, "400 Bad Request", "bad host");
    return false;
  }
  int out = open(client, host, port, source);
  if (out < 0) return false;
  std::string head = req.method + " " + path + " " + req.version + "\r\n";
  for (const auto& line : req.headerLines) {
    if (!hopByHop(line)) head += line + "\r\n";
  }
  // The client's own Connection line was dropped above. relay does not parse further requests, so
  // the server is asked to close after this response.
  head += "Connection: close\r\n\r\n";
  if (!writeAll(out, head) || !writeAll(out, req.rest)) {
    close(out);
    return false;
  }
  relay(client, out);
  return true;
}

}  // namespace

void serveHttpProxy(int client, const std::string& source) {
  ProxyRequest req;
  if (!readHead(client, req)) {
    close(client);
    return;
  }
  bool handedOver =
      req.method == "CONNECT" ? tunnel(client, req, source) : forward(client, req, source);
  if (!handedOver) close(client);
}
