/*
 * Holds the build's settings in one process-wide object, filled from macros on first use; reads
 * and the test override both go through current().
 */
#include "settings.h"

#include <string_view>

#include "build_settings.h"
#include "dev_digests.h"

namespace {

// "auto" stands for the digest of the development archive that tools/ built.
std::string digest(std::string_view configured, std::string_view built) {
  return std::string(configured == "auto" ? built : configured);
}

BuildSettings& current() {
  // Values are matched to fields by position, so their order must follow BuildSettings; the time
  // and transfer limits after echoURL keep their defaults.
  static BuildSettings s{
      KORVO_SERVICE_BASE_URL,
      KORVO_SERVICE_DOMAIN,
      KORVO_NODE_ADDRESS,
      KORVO_NODE_LABEL,
      KORVO_CORE_TAG,
      KORVO_CORE_URL,
      digest(KORVO_CORE_SHA256, KORVO_DEV_CORE_SHA256),
      digest(KORVO_CORE_BINARY_SHA256, KORVO_DEV_CORE_BINARY_SHA256),
      KORVO_DRIVER_URL,
      digest(KORVO_DRIVER_SHA256, KORVO_DEV_DRIVER_SHA256),
      KORVO_ECHO_URL,
  };
  return s;
}

}  // namespace

const BuildSettings& settings() {
  return current();
}

void overrideSettingsForTests(const BuildSettings& s) {
  current() = s;
}
