// A TCP server on 127.0.0.1 speaking raw bytes, for replies a well-behaved
// HTTP server would never send: hostile services, proxy protocols. POSIX
// sockets, so the suites that use it run on Linux only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Hands each connection to a function of its own thread.
struct RawServer {
  int fd = -1;
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> connections;

  explicit RawServer(std::function<void(int)> handle) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this, handle] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu);
        connections.emplace_back([c, handle] {
          handle(c);
          ::close(c);
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    ::close(fd);
    for (auto& t : connections) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

inline std::string readHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

inline std::string readBytes(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

inline bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Holds the connection open until the client goes away (or 5 s pass).
inline void waitForClose(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  while (::poll(&p, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) > 0) {
  }
}
