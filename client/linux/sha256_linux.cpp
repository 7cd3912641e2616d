/*
 * Computes SHA-256 through OpenSSL, piece by piece or in one call; the context sits behind the
 * untyped state pointer, and null there records that an earlier step failed.
 */
#include <openssl/evp.h>

#include "../sha256.h"
#include "../text.h"

namespace {

EVP_MD_CTX* context(void* state) {
  return static_cast<EVP_MD_CTX*>(state);
}

}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && !EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr)) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  state = ctx;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context(state));
}

void Sha256::update(std::string_view data) {
  if (state && !EVP_DigestUpdate(context(state), data.data(), data.size())) {
    EVP_MD_CTX_free(context(state));
    state = nullptr;
  }
}

std::string Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure at any step ends here as an empty string, so callers never get a digest of partial
  // data.
  if (!state || !EVP_DigestFinal_ex(context(state), md, &len)) return {};
  return toHex({reinterpret_cast<const char*>(md), len});
}

std::string sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finishHex();
}
