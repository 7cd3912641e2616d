// Serves the client's control service without a window, for load benches:
// serve_bench PORT
#include <cstdlib>
#include <iostream>

#include "app.h"
#include "engine.h"
#include "localkey.h"
#include "platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serve_bench PORT\n";
    return 2;
  }
  static Engine engine;
  engine.loadMode();
  std::string err;
  auto listener = listenTCP("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])), err);
  if (!listener) {
    std::cerr << "listen: " << err << "\n";
    return 1;
  }
  // Load tools read the key where the client leaves it for the user's tools.
  std::string key = newLocalKey();
  if (key.empty() || !saveLocalKey(key).empty()) {
    std::cerr << "local-key: cannot be written\n";
    return 1;
  }
  Router router = buildRouter(listenerPort(*listener), key, engine);
  ServeOptions options;
  options.acceptPeer = platform::peerIsSameUser;
  serve(listener, std::move(router), std::move(options));
}
