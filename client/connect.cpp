#include "connect.h"

#include "api.h"

void handleConnect(const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  writeJSON(reply, 500, {{"error", "not implemented"}});
}
