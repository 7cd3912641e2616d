// What the connect and watch end-to-end programs share.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "server.h"
#include "test_support.h"

// Runs a shell command; its standard output.
inline std::string command(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The tunnel check's echo, counting what reaches it and answering with the
// caller's address as the real one would.
struct CountingEcho {
  std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);
  LocalServer server{[hits = hits] {
    Router r;
    r.add("/ip", [hits](const Request& req, Reply& reply) {
      ++*hits;
      reply.body = req.peerAddress + "\n";
    });
    return r;
  }()};
};
