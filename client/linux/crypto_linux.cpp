// Protected storage for the current user on Linux: AES-256-GCM under a random
// key of the user's own, kept outside the data folder, so that a session.bin
// copied elsewhere cannot be opened. Blob: version, nonce, ciphertext, tag.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../platform.h"
#include "user_linux.h"

namespace platform {

namespace {

constexpr unsigned char blobVersion = 1;
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
constexpr size_t overhead = 1 + nonceSize + tagSize;

struct Key {
  std::array<unsigned char, keySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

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
  if (::fstat(fd, &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return "session key " + path + ": not a regular file";
  if (st.st_uid != requestingUser())
    return "session key " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
           std::to_string(requestingUser());
  if ((st.st_mode & 07777) != 0600)
    return "session key " + path + ": mode " + octal(st.st_mode & 07777) + ", not 0600";
  if (st.st_size != static_cast<off_t>(keySize)) return "session key " + path + ": wrong length";
  return {};
}

// Reads the key; missing is set when there is no key file at all.
std::string readKey(const std::string& path, Key& key, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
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

// Creates dir and its missing parents, the new ones readable by the user alone.
std::string makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      giveToUser(part);
    } else if (errno != EEXIST) {
      return sysError("mkdir", part);
    }
  }
  return {};
}

std::string writeNewKey(const std::string& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp);
  Key key;
  std::string err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", tmp);
  if (err.empty() && RAND_bytes(key.bytes.data(), keySize) != 1) err = "random: no entropy";
  if (err.empty() && ::write(fd, key.bytes.data(), keySize) != static_cast<ssize_t>(keySize))
    err = sysError("write", tmp);
  if (err.empty() && ::fsync(fd) != 0) err = sysError("sync", tmp);
  if (::close(fd) != 0 && err.empty()) err = sysError("close", tmp);
  if (err.empty()) giveToUser(tmp);
  return err;
}

// Writes a fresh key under a temporary name and links it into place, so a
// reader never sees a half-written key and of two racing creators one wins.
std::string createKey(const std::string& dir, const std::string& path) {
  if (auto err = makeDirs(dir); !err.empty()) return err;
  static std::atomic<unsigned> serial{0};
  std::string tmp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::string err = writeNewKey(tmp);
  if (err.empty() && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    err = sysError("link", path);
  ::unlink(tmp.c_str());
  return err;
}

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
  if (RAND_bytes(out + 1, nonceSize) != 1) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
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
  size_t textSize = blob.size() - overhead;
  const unsigned char* in = bytes(blob);
  std::string out(textSize, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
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
  if (ok) plain = std::move(out);
  return ok;
}

}  // namespace

bool protectData(const std::string& plain, std::string& blob, std::string& err) {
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
  if (err = loadKey(false, key); !err.empty()) return false;
  if (!unseal(key, blob, plain)) {
    err = "unprotect: damaged or protected under another key";
    return false;
  }
  return true;
}

}  // namespace platform
