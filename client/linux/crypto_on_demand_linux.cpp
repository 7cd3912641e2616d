// The libcrypto functions the client calls (the file digest and the saved
// session's cipher), loaded at the first call. Without the library each call
// fails as libcrypto reports failure: null or 0.
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include "on_demand_linux.h"

// Defines libcrypto's functions under their own names and signatures, so callers use the ordinary
// OpenSSL headers while the calls go through one shared library object. The major version is
// checked at compile time because the declarations and constants come from the headers, but the
// code that runs comes from the library named by the soname; the two have to belong to the same
// major version.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the soname below is OpenSSL 3's");

namespace {

// The local static is built on the first call, once even when several threads arrive together, and
// every wrapper below shares it. The wrappers are given this function and not an object, so
// nothing has to be constructed at program start.
const OnDemandLibrary& cryptoLibrary() {
  static const OnDemandLibrary library("libcrypto.so.3");
  return library;
}

}  // namespace

// Each entry gives the library, result type, name, parameters, the same parameters as passed on,
// and the result when the library is unavailable. That last value must be one callers take for
// failure: with RAND_bytes giving 0, createKey's test for 1 fails and no key is written. The void
// entries have no such value.
KORVO_ON_DEMAND(cryptoLibrary, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
KORVO_ON_DEMAND_VOID(cryptoLibrary, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
KORVO_ON_DEMAND(cryptoLibrary, const EVP_MD*, EVP_sha256, (void), (), nullptr)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DigestInit_ex,
                (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n),
                (ctx, d, n), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DigestFinal_ex,
                (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* n), (ctx, md, n), 0)

KORVO_ON_DEMAND(cryptoLibrary, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), (), nullptr)
KORVO_ON_DEMAND_VOID(cryptoLibrary, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_CIPHER_CTX_ctrl,
                (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr), 0)
KORVO_ON_DEMAND(cryptoLibrary, const EVP_CIPHER*, EVP_aes_256_gcm, (void), (), nullptr)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_EncryptInit_ex,
                (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                 const unsigned char* key, const unsigned char* iv),
                (ctx, cipher, impl, key, iv), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_EncryptUpdate,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
                 int inl),
                (ctx, out, outl, in, inl), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_EncryptFinal_ex,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl), (ctx, out, outl), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DecryptInit_ex,
                (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                 const unsigned char* key, const unsigned char* iv),
                (ctx, cipher, impl, key, iv), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DecryptUpdate,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
                 int inl),
                (ctx, out, outl, in, inl), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, EVP_DecryptFinal_ex,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl), (ctx, out, outl), 0)
KORVO_ON_DEMAND(cryptoLibrary, int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
