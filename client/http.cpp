#include "http.h"

std::string httpGet(const std::string&, const HttpHeaders&, HttpResponse&) { return "not implemented"; }
std::string httpGetOnce(const std::string&, const OneCallOptions&, HttpResponse&) {
  return "not implemented";
}
