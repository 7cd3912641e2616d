#include "harden.h"

std::string hardenXray(std::string_view, const std::string&, bool, std::string& err) {
  err = "not implemented";
  return {};
}
void pinVnext(Json&) {}
