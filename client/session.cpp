#include "session.h"

#include "api.h"

void handleSession(const Request& req, Reply& reply) {
  if (req.method != "GET" && req.method != "POST" && req.method != "DELETE") {
    refuseMethod(reply);
    return;
  }
  writeJSONText(reply, 200, encodeRecord({{"token", ""}, {"email", ""}, {"password", ""}}));
}
