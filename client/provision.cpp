#include "provision.h"

std::string ensureXray(const std::string&, std::string& err) {
  err = "not implemented";
  return {};
}
std::string ensureWintun(const std::string&) { return {}; }
