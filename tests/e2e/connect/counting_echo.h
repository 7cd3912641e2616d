// The tunnel check's echo, counting what reaches it and answering with the
// caller's address as the real one would.
#pragma once

#include <atomic>
#include <memory>

#include "server.h"
#include "test_support.h"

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
