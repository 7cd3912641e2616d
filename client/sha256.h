// SHA-256 through the system's own crypto library (OpenSSL on Linux, CNG on
// Windows); one file per OS beside this header.
#pragma once

#include <string>
#include <string_view>

// A digest fed piece by piece, for data that is never whole in memory.
struct Sha256 {
  void* state = nullptr;  // the library's context; null once it failed
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; empty when the crypto
  // library failed at any step.
  std::string finishHex();
};

// The digest of data as 64 lower-case hexadecimal digits; empty when the
// crypto library fails.
std::string sha256Hex(std::string_view data);
