/*
 * Registers and logs in users, and maps tokens back to accounts, over a list in memory that is
 * mirrored in a JSON file. Registration and login both end in issueToken, which adds a token
 * digest and rewrites the whole file; accountForToken later looks for that digest. These three
 * entry points take accounts.mu, and the helpers rely on it being held. loadAccounts does not take
 * it, so it must finish before other threads use the accounts. Functions that return a string
 * report success as an empty one.
 */
#include "accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

using Json = nlohmann::json;

namespace {

// Stored with each account, so changing it affects new registrations while existing hashes are
// still checked with their own count. Entries without the field fall back to this value.
constexpr int hashIterations = 100000;
constexpr size_t tokensKept = 20;
constexpr size_t minPasswordLength = 8;

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The text is twice as long as the byte count: 32 bytes make 64 digits.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return "";
  return hex(buf.data(), bytes);
}

// There is no salt, so a token gives the same digest each time and accountForToken can compare one
// value with those of every account.
std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// The salt goes in as its hex text, not as decoded bytes; decoding it first would make the stored
// hashes stop matching.
std::string passwordHash(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

bool sameText(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, which == does not
  // promise.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid4() {
  std::string h = randomHex(16);
  h[12] = '4';
  // Digit 12 holds the version and digit 16 the variant, which must be 8, 9, a or b. The random
  // digit's low two bits choose: e is 14, 14 & 3 is 2, which gives a.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string normalEmail(const std::string& email) {
  std::string out = email;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only a rough check of form: a@b passes, while @b, a@ and anything with a space do not.
bool plausibleEmail(const std::string& email) {
  size_t at = email.find('@');
  return email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find_first_of(" \t\r\n") == std::string::npos;
}

Json toJson(const Account& a) {
  return {{"email", a.email},           {"salt", a.salt}, {"hash", a.hash},
          {"iterations", a.iterations}, {"uuid", a.uuid}, {"created", a.created},
          {"tokens", a.tokens}};
}

// The keys must match those in toJson. Missing fields get defaults, and tokens that are not
// strings are skipped.
Account fromJson(const Json& j) {
  Account a;
  a.email = j.value("email", "");
  a.salt = j.value("salt", "");
  a.hash = j.value("hash", "");
  a.iterations = j.value("iterations", hashIterations);
  a.uuid = j.value("uuid", "");
  a.created = j.value("created", int64_t{0});
  if (j.contains("tokens") && j["tokens"].is_array()) {
    for (const auto& t : j["tokens"]) {
      if (t.is_string()) a.tokens.push_back(t.get<std::string>());
    }
  }
  return a;
}

// Whole-file write through a temporary file and rename, so a crash never
// leaves half a file; the file holds password hashes, hence 0600.
std::string saveAccounts(const Accounts& accounts) {
  Json list = Json::array();
  for (const auto& a : accounts.list) list.push_back(toJson(a));
  std::string text = Json{{"accounts", list}}.dump(2) + "\n";
  // Next to the real file, so both are on one file system and rename can replace it in one step.
  std::string tmp = accounts.path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + tmp;
  // A short write counts as a failure, so a truncated text is never renamed into place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data is flushed before the rename, so that the real name does not come to point at
  // contents not yet on disk.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), accounts.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "cannot write " + accounts.path;
  }
  return "";
}

// Compares exactly, so pass a normalised address. The pointer leads into the list: use it under
// the lock and before the list changes.
Account* findAccount(Accounts& accounts, const std::string& email) {
  for (auto& a : accounts.list) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Issues a new token for the account and saves the file (lock held).
AuthResult issueToken(Accounts& accounts, Account& account) {
  AuthResult r;
  r.token = randomHex(32);
  r.email = account.email;
  // Only the digest is stored; the token itself leaves in the result and cannot be read back from
  // the file.
  account.tokens.push_back(sha256Hex(r.token));
  // New tokens go to the end, so the first is the oldest: the 21st login ends the session of the
  // first.
  if (account.tokens.size() > tokensKept) account.tokens.erase(account.tokens.begin());
  std::string err = saveAccounts(accounts);
  if (!err.empty()) return {500, err, "", ""};
  return r;
}

}  // namespace

std::string loadAccounts(const std::string& path, Accounts& accounts) {
  accounts.path = path;
  accounts.list.clear();
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened means no accounts yet, so a first start needs no file.
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  // The false turns off exceptions; broken JSON comes back as a discarded value, tested next.
  Json root = Json::parse(text.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("accounts") ||
      !root["accounts"].is_array()) {
    return path + ": not an accounts file";
  }
  for (const auto& j : root["accounts"]) {
    if (j.is_object()) accounts.list.push_back(fromJson(j));
  }
  return "";
}

AuthResult registerAccount(Accounts& accounts, const std::string& email,
                           const std::string& password) {
  std::string key = normalEmail(email);
  if (!plausibleEmail(key)) return {400, "укажите email", "", ""};
  if (password.size() < minPasswordLength) return {400, "пароль от 8 символов", "", ""};
  // The lookup and the insertion share one lock, so two registrations of the same address cannot
  // both find it free.
  std::lock_guard lock(accounts.mu);
  if (findAccount(accounts, key)) return {409, "этот email уже зарегистрирован", "", ""};
  Account a;
  a.email = key;
  a.salt = randomHex(16);
  a.iterations = hashIterations;
  a.hash = passwordHash(password, a.salt, a.iterations);
  a.uuid = uuid4();
  a.created = static_cast<int64_t>(std::time(nullptr));
  accounts.list.push_back(a);
  // Takes the element in the list, not the local a, since the token must land in what is saved. If
  // saving fails, the account is removed again so that memory does not keep one the caller was
  // told failed.
  AuthResult r = issueToken(accounts, accounts.list.back());
  if (r.status != 200) accounts.list.pop_back();
  return r;
}

AuthResult loginAccount(Accounts& accounts, const std::string& email, const std::string& password) {
  std::lock_guard lock(accounts.mu);
  Account* a = findAccount(accounts, normalEmail(email));
  // The null test must come first, as the hash needs the account's own salt and iteration count.
  if (!a || !sameText(passwordHash(password, a->salt, a->iterations), a->hash)) {
    return {401, "неверный email или пароль", "", ""};
  }
  return issueToken(accounts, *a);
}

bool accountForToken(Accounts& accounts, const std::string& token, Account& out) {
  if (token.empty()) return false;
  std::string digest = sha256Hex(token);
  std::lock_guard lock(accounts.mu);
  for (const auto& a : accounts.list) {
    for (const auto& t : a.tokens) {
      if (sameText(t, digest)) {
        // Copied out under the lock, so the caller can go on using it after the list changes.
        out = a;
        return true;
      }
    }
  }
  return false;
}
