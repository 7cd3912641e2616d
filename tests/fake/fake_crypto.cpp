/*
 * Keeps protected data as a reversible blob: a fixed prefix, the current key's name, a colon and
 * the plain bytes XORed with that key. Opening rebuilds the prefix from the key in force, so a key
 * change between the two calls makes the open fail. One mutex guards the key and the scripted
 * error.
 */
#include "fake_crypto.h"

#include <mutex>

#include "fake_platform.h"
#include "platform.h"

namespace {

std::mutex cryptoMu;
std::string protectKey = "user";
std::string protectError;

const std::string magic = "FAKEBLOB1:";

// Scrambles every byte with the key so the blob never shows the plain text.
std::string scramble(const std::string& in, const std::string& key) {
  std::string out = in;
  // XOR is its own inverse, so the same call both hides and restores.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(out[i] ^ (0x5A + key[i % key.size()]));
  return out;
}

}  // namespace

namespace fake {

void setProtectKey(const std::string& key) {
  std::lock_guard lock(cryptoMu);
  // Must not become empty: scramble divides by the key's size.
  protectKey = key.empty() ? "user" : key;
}

void setProtectError(const std::string& err) {
  std::lock_guard lock(cryptoMu);
  protectError = err;
}

}  // namespace fake

namespace platform {

bool protectData(const std::string& plain, std::string& blob, std::string& err) {
  fake::record("protectData");
  std::lock_guard lock(cryptoMu);
  if (!protectError.empty()) {
    err = protectError;
    return false;
  }
  blob = magic + protectKey + ":" + scramble(plain, protectKey);
  return true;
}

bool unprotectData(const std::string& blob, std::string& plain, std::string& err) {
  fake::record("unprotectData");
  std::lock_guard lock(cryptoMu);
  std::string head = magic + protectKey + ":";
  // A blob shorter than the head compares unequal too, so the substr below always starts within
  // it.
  if (blob.compare(0, head.size(), head) != 0) {
    err = "the data is invalid";
    return false;
  }
  plain = scramble(blob.substr(head.size()), protectKey);
  return true;
}

}  // namespace platform
