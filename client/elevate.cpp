#include "elevate.h"

#include "api.h"

std::string elevateSelf() { return "not implemented"; }

void handleElevate(const Request& req, Reply& reply) {
  if (req.method != "POST") {
    refuseMethod(reply);
    return;
  }
  writeJSON(reply, 500, {{"error", elevateSelf()}});
}
