/*
 * Socket helpers shared by the inbounds: listening, dialling out, exact reads and writes, two-way
 * copying and logging. markOutgoing and allowDirect store process-wide settings that dial consults
 * for each new connection, so they have to be called before the serving threads start. dial
 * enforces the destination rule: loopback addresses are allowed, and others only when the host
 * name matches a direct domain. Sockets are blocking, and errors are returned as text or a false
 * result.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::atomic<uint32_t> outgoingMark{0};
// Set once before the inbounds open, read by their threads afterwards.
std::vector<std::string> directDomains;
std::string directDevice;

bool isLoopback(const in_addr& a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool resolveIPv4(const std::string& host, in_addr& out, std::string& err) {
  // Literal addresses skip the resolver; for names, the first IPv4 result is used.
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || !list) {
    err = "resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

bool isDirect(const std::string& host) {
  // The added dot keeps matches on label boundaries: "example.com" covers "a.example.com" but not
  // "badexample.com".
  for (const std::string& d : directDomains)
    if (host == d || (host.size() > d.size() && host.ends_with("." + d))) return true;
  return false;
}

sockaddr_in endpoint(const in_addr& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

int listenOn(const std::string& host, uint16_t port, std::string& err) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    err = "listen address " + host + " is not IPv4";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted process bind the port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = endpoint(addr, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    // The message is built before close, which could change errno.
    err = "listen " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Returns host only if it is a literal 127.x.x.x address. The empty result means no source bind,
// so dial lets the kernel choose.
std::string loopbackSource(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1 || !isLoopback(addr)) return "";
  return host;
}

void markOutgoing(uint32_t mark) {
  outgoingMark = mark;
}

void allowDirect(std::vector<std::string> domains, std::string device) {
  directDomains = std::move(domains);
  directDevice = std::move(device);
}

std::string defaultRouteDevice() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  // Skips the column headings.
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string device, destination, gateway, flags, refs, use, metric, mask;
    fields >> device >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
    if (destination == "00000000" && mask == "00000000") return device;
  }
  return "";
}

// On ok the caller owns fd. On other results it must not use or close fd, which may hold the
// number of a socket already closed here.
DialResult dial(const std::string& host, uint16_t port, std::string source, int& fd,
                std::string& err) {
  in_addr dest{};
  if (!resolveIPv4(host, dest, err)) return DialResult::failed;
  bool direct = isDirect(host);
  if (direct) {
    // A loopback source address could not reach a destination outside the machine.
    source.clear();
  } else if (!isLoopback(dest)) {
    err = "destination " + host + " is not a loopback address";
    return DialResult::refused;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Mark, device and source address are all set before connect, so that they already apply to the
  // first packet and the route lookup.
  if (uint32_t mark = outgoingMark;
      mark != 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    err = std::string("mark: ") + std::strerror(errno);
    close(fd);
    return DialResult::failed;
  }
  if (direct && !directDevice.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, directDevice.c_str(), directDevice.size()) != 0) {
    err = "bind to " + directDevice + ": " + std::strerror(errno);
    close(fd);
    return DialResult::failed;
  }
  in_addr src{};
  if (!source.empty() && inet_pton(AF_INET, source.c_str(), &src) == 1) {
    // Port 0 fixes the address and leaves the port to the kernel.
    sockaddr_in sa = endpoint(src, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      err = "bind " + source + ": " + std::strerror(errno);
      close(fd);
      return DialResult::failed;
    }
  }
  sockaddr_in sa = endpoint(dest, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return DialResult::failed;
  }
  return DialResult::ok;
}

// A stream may deliver fewer bytes than asked for, hence the loop. If the peer closes early the
// result is false and buf is partly filled.
bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // whole process.
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool writeAll(int fd, const std::string& s) {
  return writeAll(fd, s.data(), s.size());
}

// Takes ownership of both sockets and blocks until both directions have ended or one fails, then
// closes the two, so callers must not close them again.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  while (open[0] || open[1]) {
    // A side at end of input would always poll as readable, so it is no longer asked about.
    for (int i = 0; i < 2; ++i) fds[i].events = open[i] ? POLLIN : 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool broken = false;
    for (int i = 0; i < 2 && !broken; ++i) {
      // Hang-ups and errors go through recv as well, which still returns buffered data before
      // reporting the end or the error.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int to = fds[1 - i].fd;
      ssize_t got = recv(fds[i].fd, buf, sizeof buf, 0);
      if (got > 0) {
        broken = !writeAll(to, buf, static_cast<size_t>(got));
      } else if (got == 0) {
        open[i] = false;
        // Passes the end of input on as a half-close, so the opposite direction can still finish,
        // for instance a response after the request side has closed.
        shutdown(to, SHUT_WR);
      } else if (errno != EINTR) {
        broken = true;
      }
    }
    if (broken) break;
  }
  close(a);
  close(b);
}

void logLine(const std::string& line) {
  std::string text = line + "\n";
  // Text and newline go out in a single call, so that lines from different threads do not mix.
  ssize_t ignored = write(1, text.data(), text.size());
  (void)ignored;
}
