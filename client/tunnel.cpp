#include "tunnel.h"

std::string fetchIP(const std::string&, std::string& err) {
  err = "not implemented";
  return {};
}
std::string verifyTunnel(const std::string&) { return "not implemented"; }
