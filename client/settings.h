// The build settings: fixed when the executable is built.
#pragma once

#include <chrono>
#include <string>

#include "http.h"

struct BuildSettings {
  std::string serviceBaseURL;  // scheme, host and port, no trailing slash
  std::string serviceDomain;
  std::string nodeAddress;
  std::string nodeLabel;
  std::string coreTag;
  std::string coreURL;
  std::string coreSHA256;        // 64 hexadecimal digits
  std::string coreBinarySHA256;  // the core program inside that archive
  std::string driverURL;
  std::string driverSHA256;
  std::string echoURL;
  std::chrono::milliseconds echoTimeLimit{18000};
  // How long the service call and the two downloads may take and how much
  // they may bring. Fixed in the executable; tests pass small ones.
  TransferLimits serviceLimits{.maxBytes = 4u << 20};
  TransferLimits coreLimits{.total = std::chrono::minutes(10), .maxBytes = 128u << 20};
  TransferLimits driverLimits{.total = std::chrono::minutes(10), .maxBytes = 16u << 20};
};

const BuildSettings& settings();

// Test-only entry point: replaces the settings for the rest of the process.
// The shipped executable never calls it.
void overrideSettingsForTests(const BuildSettings& s);
