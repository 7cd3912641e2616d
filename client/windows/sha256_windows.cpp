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

void drop(void*& state) {
  if (state) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state));
  state = nullptr;
}

}  // namespace

Sha256::Sha256() {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (alg && BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) state = hash;
}

Sha256::~Sha256() {
  drop(state);
}

void Sha256::update(std::string_view data) {
  // CNG takes ULONG lengths; larger inputs go in pieces.
  while (state && !data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state), bytes, n, 0))) {
      drop(state);
    }
    data.remove_prefix(n);
  }
}

std::string Sha256::finishHex() {
  unsigned char md[32];
  bool ok = state && BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state), md,
                                                     sizeof md, 0));
  drop(state);
  if (!ok) return {};
  return toHex({reinterpret_cast<const char*>(md), sizeof md});
}

std::string sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finishHex();
}
