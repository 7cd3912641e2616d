/*
 * Turns 32 random bytes into a hex key, writes it to a file, and compares keys without stopping at
 * the first difference.
 */
#include "localkey.h"

#include "appdir.h"
#include "filewrite.h"
#include "platform.h"
#include "text.h"

std::string newLocalKey() {
  std::string bytes = platform::randomBytes(32);
  if (bytes.size() != 32) return {};
  return toHex(bytes);
}

std::string saveLocalKey(const std::string& key) {
  return writeFile(joinPath(appDir(), "local-key"), key, 0600);
}

bool sameKey(std::string_view expected, std::string_view given) {
  // Without the empty check, a key left empty by a failed newLocalKey would match an empty one.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return diff == 0;
}
