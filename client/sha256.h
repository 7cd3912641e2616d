// SHA-256 through the system's own crypto library (OpenSSL on Linux, CNG on
// Windows); one file per OS beside this header.
#pragma once

#include <string>
#include <string_view>

// The digest of data as 64 lower-case hexadecimal digits; empty when the
// crypto library fails.
std::string sha256Hex(std::string_view data);
