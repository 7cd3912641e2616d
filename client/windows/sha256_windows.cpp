// SHA-256 through Windows CNG.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>

#include "../sha256.h"
#include "../text.h"

namespace {

// The provider is opened once and kept for the life of the process; handles
// of it may be used from several threads at once.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return alg;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return {};
  // CNG takes ULONG lengths; larger inputs go in pieces.
  bool ok = true;
  while (ok && !data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, bytes, n, 0));
    data.remove_prefix(n);
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, md, sizeof md, 0));
  BCryptDestroyHash(hash);
  if (!ok) return {};
  return toHex({reinterpret_cast<const char*>(md), sizeof md});
}
