// Protected storage for the current user on Windows: DPAPI in user scope with
// the exact parameters that keep session.bin readable across builds.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <wincrypt.h>

#include "../platform.h"
#include "message_windows.h"

namespace platform {

namespace {

// Frees the buffer the system allocated for an output blob on every way out.
struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) LocalFree(blob.pbData);
  }
};

// An empty input still points at a buffer: a null pointer is refused as
// invalid data (seen under Wine), while an empty string's data() is valid.
DATA_BLOB inputBlob(const std::string& data) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return in;
}

}  // namespace

bool protectData(const std::string& plain, std::string& blob, std::string& err) {
  DATA_BLOB in = inputBlob(plain);
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out.blob)) {
    err = systemMessage(GetLastError());
    return false;
  }
  blob.assign(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return true;
}

bool unprotectData(const std::string& blob, std::string& plain, std::string& err) {
  DATA_BLOB in = inputBlob(blob);
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
    err = systemMessage(GetLastError());
    return false;
  }
  plain.assign(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return true;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return {};
  return out;
}

}  // namespace platform
