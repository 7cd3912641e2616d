// The fake TUN path: asked for, recorded as "tun routes DEVICE ADDRESS" and
// "resolve NAME"; both answer what the test scripted ("" by default).
#include "fake_tun_path.h"

#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex tunMu;
std::string routesError, resolverError;

}  // namespace

namespace fake {

void setTunPath(const std::string& routes, const std::string& resolver) {
  std::lock_guard lock(tunMu);
  routesError = routes;
  resolverError = resolver;
}

}  // namespace fake

namespace platform {

std::string tunRoutes(const std::string& device, const std::string& address) {
  fake::record("tun routes " + device + " " + address);
  std::lock_guard lock(tunMu);
  return routesError;
}

std::string askSystemResolver(const std::string& name, std::chrono::milliseconds) {
  fake::record("resolve " + name);
  std::lock_guard lock(tunMu);
  return resolverError;
}

}  // namespace platform
