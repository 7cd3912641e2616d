// Protected storage for the current user on Linux: AES-256-GCM under a random
// key of the user's own, kept outside the data folder, so that a session.bin
// copied elsewhere cannot be opened. Blob: version, nonce, ciphertext, tag.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../filewrite.h"
#include "../platform.h"
#include "fd_linux.h"
#include "user_linux.h"

namespace platform {

namespace {

// Turns a string into an encrypted blob and back. Each call loads the key from its file, checks
// that file, and wipes the key from memory when the call ends. Only protectData may create a
// missing key. seal and unseal must agree byte for byte on the layout, and both authenticate the
// version byte along with the text. Failures return false with a message in err.
constexpr unsigned char blobVersion = 1;
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// 1 + 12 + 16 = 29 bytes beyond the text. A 5-byte text gives a 34-byte blob: version at 0, nonce
// at 1 to 12, ciphertext at 13 to 17, tag at 18 to 33.
constexpr size_t overhead = 1 + nonceSize + tagSize;

struct Key {
  std::array<unsigned char, keySize> bytes{};
  // explicit_bzero, because a compiler may drop a plain memset on an object about to die.
  ~Key() { explicit_bzero(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string keyDir() {
  std::string base = userDataHome();
  return base.empty() ? "" : base + "/korvo";
}

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// A key file is used only when it is a regular file of the right length that
// belongs to the user and that no one else can read or change.
std::string checkKeyFile(int fd, const std::string& path) {
  struct stat st;
  // Looks at the open descriptor, not the path, so the file checked is the very one readKey then
  // reads.
  if (::fstat(fd, &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return "session key " + path + ": not a regular file";
  if (st.st_uid != requestingUser())
    return "session key " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
           std::to_string(requestingUser());
  // An exact match, so a stricter mode such as 0400 is refused too, as are the setuid, setgid and
  // sticky bits.
  if ((st.st_mode & 07777) != 0600)
    return "session key " + path + ": mode " + octal(st.st_mode & 07777) + ", not 0600";
  if (st.st_size != static_cast<off_t>(keySize)) return "session key " + path + ": wrong length";
  return {};
}

// Reads the key; missing is set when there is no key file at all.
std::string readKey(const std::string& path, Key& key, bool& missing) {
  missing = false;
  int fd = openStateFile(path);
  if (fd < 0) {
    // Only ENOENT counts as missing; any other failure must not lead loadKey to create a key.
    // errno is read before sysError or another call can change it.
    missing = errno == ENOENT;
    return sysError("open", path);
  }
  std::string err = checkKeyFile(fd, path);
  if (err.empty()) {
    ssize_t n = ::read(fd, key.bytes.data(), keySize);
    if (n != static_cast<ssize_t>(keySize)) err = "session key " + path + ": short read";
  }
  ::close(fd);
  return err;
}

// Writes a fresh key under a temporary name and links it into place, so a
// reader never sees a half-written key and of two racing creators one wins.
std::string createKey(const std::string& dir, const std::string& path) {
  if (auto err = makeFolders(dir, 0700); !err.empty()) return err;
  Key key;
  if (RAND_bytes(key.bytes.data(), keySize) != 1) return "random: no entropy";
  std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), keySize);
  bool exists = false;
  std::string err = writeNewFile(path, bytes, 0600, exists);
  // Losing the race counts as success: the key made here is dropped, and loadKey reads the
  // winner's.
  return exists ? "" : err;
}

// Reads first and creates only when the file is missing and create is set. The second read puts a
// new key through the same checks and picks up whichever creator won.
std::string loadKey(bool create, Key& key) {
  std::string dir = keyDir();
  if (dir.empty()) return "session key: no home folder";
  std::string path = dir + "/session.key";
  bool missing = false;
  std::string err = readKey(path, key, missing);
  if (!missing || !create) return err;
  if (err = createKey(dir, path); !err.empty()) return err;
  return readKey(path, key, missing);
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

bool seal(const Key& key, const std::string& plain, std::string& blob) {
  blob.assign(overhead + plain.size(), '\0');
  unsigned char* out = bytes(blob);
  out[0] = blobVersion;
  // A fresh nonce for every blob: GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(out + 1, nonceSize) != 1) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The chain stops at the first failing step. The nonce length is set before key and nonce are
  // given. The update with a null output feeds in the version byte as authenticated data only, and
  // the tag can be fetched only after the final step.
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), out + 1) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out + 1 + nonceSize, &len, bytes(plain),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + 1 + nonceSize + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize,
                             out + 1 + nonceSize + plain.size()) == 1;
}

bool unseal(const Key& key, const std::string& blob, std::string& plain) {
  // Needs a blob of at least overhead bytes, which unprotectData has checked; a shorter one would
  // wrap around to a huge size.
  size_t textSize = blob.size() - overhead;
  const unsigned char* in = bytes(blob);
  std::string out(textSize, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // Mirrors seal's order. The final step compares the tag, so until it succeeds the bytes in out
  // are unverified.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), in + 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(out), &len, in + 1 + nonceSize,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize,
                                const_cast<unsigned char*>(in + 1 + nonceSize + textSize)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &fin) == 1;
  // The caller's string stays untouched when verification fails.
  if (ok) plain = std::move(out);
  return ok;
}

}  // namespace

bool protectData(const std::string& plain, std::string& blob, std::string& err) {
  // Keeps the whole blob within INT_MAX, since the EVP calls take int lengths and unprotectData
  // refuses anything larger.
  if (plain.size() > INT_MAX - overhead) {
    err = "protect: data too large";
    return false;
  }
  Key key;
  if (err = loadKey(true, key); !err.empty()) return false;
  if (!seal(key, plain, blob)) {
    err = "protect: encryption failed";
    return false;
  }
  return true;
}

bool unprotectData(const std::string& blob, std::string& plain, std::string& err) {
  if (blob.size() < overhead || blob.size() > INT_MAX) {
    err = "unprotect: not a protected blob";
    return false;
  }
  if (static_cast<unsigned char>(blob[0]) != blobVersion) {
    err = "unprotect: unknown blob version";
    return false;
  }
  Key key;
  // Never creates a key here: a new one could not open an existing blob.
  if (err = loadKey(false, key); !err.empty()) return false;
  if (!unseal(key, blob, plain)) {
    err = "unprotect: damaged or protected under another key";
    return false;
  }
  return true;
}

}  // namespace platform
