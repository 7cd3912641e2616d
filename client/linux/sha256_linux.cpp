#include <openssl/evp.h>

#include "../sha256.h"
#include "../text.h"

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) return {};
  return toHex({reinterpret_cast<const char*>(md), len});
}
