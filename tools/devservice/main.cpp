// devservice: a local stand-in of the VPN service for development and tests.
//   devservice [--port N] [--host ADDR] [--data DIR] [--dist DIR]
// Port 0 lets the system choose; the address actually used is printed as
// "devservice: listening on http://HOST:PORT".
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "service.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 47880;
  std::string data = ".";
  std::string dist;
};

std::string parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return "missing value after " + flag;
    std::string value = argv[++i];
    if (flag == "--port") {
      o.port = std::atoi(value.c_str());
      if (o.port < 0 || o.port > 65535 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return "bad port " + value;
      }
    } else if (flag == "--host") {
      o.host = value;
    } else if (flag == "--data") {
      o.data = value;
    } else if (flag == "--dist") {
      o.dist = value;
    } else {
      return "unknown option " + flag;
    }
  }
  return "";
}

int fail(const std::string& message) {
  std::fprintf(stderr, "devservice: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string err = parseOptions(argc, argv, o);
  if (!err.empty()) {
    return fail(err + "\nusage: devservice [--port N] [--host ADDR] [--data DIR] [--dist DIR]");
  }
  std::error_code ec;
  std::filesystem::create_directories(o.data, ec);
  Service service;
  service.distDir = o.dist;
  err = loadAccounts(o.data + "/accounts.json", service.accounts);
  if (!err.empty()) return fail(err);
  auto listener = listenTCP(o.host, static_cast<uint16_t>(o.port), err);
  if (!listener) return fail("listen " + o.host + ":" + std::to_string(o.port) + ": " + err);
  std::printf("devservice: listening on http://%s\n", listenerAddress(*listener).c_str());
  std::fflush(stdout);
  serve(listener, serviceRouter(service));
  return 0;
}
