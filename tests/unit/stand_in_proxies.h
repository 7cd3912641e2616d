// Third-party proxies from Debian (microsocks, tinyproxy) run as real programs
// on loopback, and an echo that answers with the caller's address.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "server.h"

// A program that runs until the object goes away.
struct ChildProgram {
  pid_t pid = 0;
  explicit ChildProgram(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProgram() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
};

// A loopback port that was free a moment ago.
inline uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool portOpen(uint16_t port) {
  return waitPort("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
}

// SOCKS5 on 127.0.0.1:port whose outgoing connections leave from `from`.
inline std::unique_ptr<ChildProgram> startMicrosocks(uint16_t port, const std::string& from) {
  auto p = std::make_unique<ChildProgram>(std::vector<std::string>{
      "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", from});
  return portOpen(port) ? std::move(p) : nullptr;
}

// An HTTP proxy (CONNECT included) on 127.0.0.1:port leaving from `from`.
inline std::unique_ptr<ChildProgram> startTinyproxy(uint16_t port, const std::string& from,
                                                    const std::string& dir) {
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nBind " << from
                      << "\nTimeout 30\nMaxClients 20\nAllow 127.0.0.0/8\nUser nobody\n"
                      << "Group nogroup\nLogLevel Critical\n";
  auto p = std::make_unique<ChildProgram>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
  return portOpen(port) ? std::move(p) : nullptr;
}

// The public-address echo: answers with the caller's address, or with what
// `answers` names for that address, and counts its requests.
struct Echo {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> answers =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);

  Router router() const {
    Router r;
    r.add("/ip", [m = m, answers = answers, hits = hits](const Request& req, Reply& reply) {
      ++*hits;
      std::lock_guard lock(*m);
      auto it = answers->find(req.peerAddress);
      reply.body = it == answers->end() ? req.peerAddress + "\n" : it->second;
    });
    return r;
  }
  void answer(const std::string& peer, const std::string& body) {
    std::lock_guard lock(*m);
    (*answers)[peer] = body;
  }
};

// Tests that need the core's fixed ports run only inside a network namespace of
// their own (tests/e2e/connect.cmake starts them so).
inline bool privateNetwork() {
  return std::getenv("KORVO_PRIVATE_NET") != nullptr;
}
