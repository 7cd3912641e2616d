// Protected storage on Linux: AES-256-GCM under the user's key file, the rules
// for that file, and /local/session over real HTTP with the real protection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "filewrite.h"
#include "json.h"
#include "platform.h"
#include "session.h"
#include "test_support.h"
#include "text.h"

namespace {

// Sets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  // Stays empty when the variable was not set before, so the destructor unsets it again instead of
  // leaving an empty value behind.
  std::optional<std::string> old;
  EnvVar(const std::string& n, const std::optional<std::string>& value) : name(n) {
    if (const char* v = std::getenv(n.c_str())) old = v;
    set(value);
  }
  ~EnvVar() { set(old); }
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

constexpr uid_t otherUid = 65534;

struct Crypto : ::testing::Test {
  // Declared first because the members below read its path while they are built. Destruction runs
  // in reverse, so the environment is restored before this folder object goes.
  TempDir dataHome;
  EnvVar data{"XDG_DATA_HOME", dataHome.path};
  // Unset for each test, so that a value in the environment the tests were started from cannot
  // change the outcome.
  EnvVar asker{"PKEXEC_UID", std::nullopt};
  std::string keyFile = dataHome.path + "/korvo/session.key";

  static std::string protect(const std::string& plain) {
    std::string blob, err;
    EXPECT_TRUE(platform::protectData(plain, blob, err)) << err;
    return blob;
  }
  static std::string unprotect(const std::string& blob, std::string& err) {
    std::string plain;
    err.clear();
    // A failure becomes the text "<failed>", so one comparison checks both success and content.
    // err is cleared first, so a message seen afterwards belongs to this call.
    return platform::unprotectData(blob, plain, err) ? plain : "<failed>";
  }
  std::string keyBytes() {
    std::string k;
    return readFile(keyFile, k) ? k : "<none>";
  }
};

uid_t ownerOf(const std::string& path) {
  struct stat st;
  // lstat reports the owner of a link itself, not of its target; a path that cannot be read gives
  // uid -1.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

TEST_F(Crypto, RoundTripsAnyBytesAndNeverShowsThePlainText) {
  const std::string cases[] = {
      "",
      "x",
      R"({"token":"t","email":"e","password":"p"})",
      std::string("\0\x01\xff binary\0", 12),
      std::string(64 * 1024, 'z'),
  };
  for (const auto& plain : cases) {
    std::string blob = protect(plain);
    // One version byte, a 12-byte nonce, ciphertext as long as the plain text and a 16-byte tag:
    // "x" gives 30 bytes and the empty text 29.
    EXPECT_EQ(blob.size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(blob[0], '\x01');
    // An empty text is found in any string and a one-byte text may turn up by chance, so only the
    // longer cases are searched for.
    if (plain.size() > 4) {
      EXPECT_EQ(blob.find(plain), std::string::npos);
    }
    std::string err;
    EXPECT_EQ(unprotect(blob, err), plain) << err;
  }
  // A fresh nonce every time.
  EXPECT_NE(protect("same text"), protect("same text"));
}

TEST_F(Crypto, FirstUseCreatesAPrivateKeyOutsideTheDataFolder) {
  EXPECT_FALSE(fileExists(keyFile));
  std::string err;
  EXPECT_EQ(unprotect(std::string(40, 'a'), err), "<failed>");
  EXPECT_FALSE(fileExists(keyFile)) << "reading must not create a key";
  protect("hello");
  EXPECT_EQ(keyBytes().size(), 32u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(dataHome.path + "/korvo"), 0700u);
  EXPECT_EQ(ownerOf(keyFile), ::geteuid());
  std::string key = keyBytes();
  protect("again");
  EXPECT_EQ(keyBytes(), key) << "the key is made once";
  // Exactly one entry, the key file itself: no temporary file may stay beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataHome.path + "/korvo"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Crypto, DamagedOrShortBlobsFailToOpen) {
  std::string blob = protect(R"({"token":"t","email":"e","password":"p"})");
  // Works on a copy, so each case has a single changed bit and the sound blob stays as it was.
  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The offsets follow the blob's layout: byte 0 is the version, bytes 1 to 12 the nonce, and the
  // ciphertext starts at 13. So substr(0, 13) keeps version and nonce only, flip(5) hits the nonce
  // and flip(20) the eighth ciphertext byte.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"version only", blob.substr(0, 1)},
      {"no tag", blob.substr(0, 13)},
      {"one byte short", blob.substr(0, blob.size() - 1)},
      {"one byte more", blob + "x"},
      {"version", flip(0)},
      {"nonce", flip(5)},
      {"ciphertext", flip(20)},
      {"tag", flip(blob.size() - 1)},
  };
  for (const auto& [name, damaged] : cases) {
    std::string err;
    EXPECT_EQ(unprotect(damaged, err), "<failed>") << name;
    EXPECT_FALSE(err.empty()) << name;
  }
}

TEST_F(Crypto, ABlobUnderAnotherKeyFailsToOpen) {
  std::string blob = protect("secret");
  TempDir otherHome;
  // Moves the key lookup to a second folder until the test ends; the blob was made under the
  // fixture's key before that.
  EnvVar other("XDG_DATA_HOME", otherHome.path);
  std::string err;
  EXPECT_EQ(unprotect(blob, err), "<failed>");  // no key there at all
  protect("makes the other user's key");
  EXPECT_EQ(unprotect(blob, err), "<failed>");
  EXPECT_EQ(err, "unprotect: damaged or protected under another key");
}

TEST_F(Crypto, AKeyFileAnyoneElseCouldReadOrChangeIsRefused) {
  std::string blob = protect("secret");
  std::string key = keyBytes();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string errorPart;
  };
  const Case cases[] = {
      {"mode 0644", [&] { ::chmod(keyFile.c_str(), 0644); }, "mode 0644, not 0600"},
      {"mode 0640", [&] { ::chmod(keyFile.c_str(), 0640); }, "mode 0640, not 0600"},
      {"mode 0400", [&] { ::chmod(keyFile.c_str(), 0400); }, "mode 0400, not 0600"},
      {"wrong length", [&] { writeFile(keyFile, key + "x", 0600); }, "wrong length"},
      {"a symbolic link",
       [&] {
         // The target holds the right key and is written with mode 0600, so the link itself is
         // what gets refused.
         writeFile(keyFile + ".real", key, 0600);
         std::filesystem::remove(keyFile);
         std::filesystem::create_symlink(keyFile + ".real", keyFile);
       },
       "open " + keyFile},
  };
  for (const auto& c : cases) {
    c.spoil();
    // Read after the damage, to show below that neither call repaired or rewrote the file.
    std::string spoiled = keyBytes();
    std::string err, out;
    EXPECT_EQ(unprotect(blob, err), "<failed>") << c.name;
    EXPECT_NE(err.find(c.errorPart), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(platform::protectData("x", out, err)) << c.name;
    EXPECT_NE(err.find(c.errorPart), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(keyBytes(), spoiled) << c.name << ": the file must not be replaced";
    // Removed before writing, because after the last case this path is a link and the key must
    // come back as a regular file.
    std::filesystem::remove(keyFile);
    std::filesystem::remove(keyFile + ".real");
    writeFile(keyFile, key, 0600);
    ::chmod(keyFile.c_str(), 0600);
    // Shows that the restored key works again, so the next refusal is due to that case's own
    // damage.
    ASSERT_EQ(unprotect(blob, err), "secret") << err;
  }
}

TEST_F(Crypto, AKeyFileOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  std::string blob = protect("secret");
  ASSERT_EQ(::chown(keyFile.c_str(), otherUid, otherUid), 0);
  std::string err;
  EXPECT_EQ(unprotect(blob, err), "<failed>");
  // The expected text names uid 0 because the test goes on only as root.
  EXPECT_NE(err.find("owned by uid 65534, not by uid 0"), std::string::npos) << err;
  std::string out;
  EXPECT_FALSE(platform::protectData("x", out, err));
  EXPECT_EQ(ownerOf(keyFile), otherUid);
}

TEST_F(Crypto, GiveToUserLeavesFilesAloneWithoutAnElevatedRestart) {
  std::string file = dataHome.path + "/written";
  writeFile(file, "x", 0600);
  EXPECT_EQ(ownerOf(file), ::geteuid());
}

TEST_F(Crypto, SessionEndpointOverRealProtection) {
  TempDir config;
  // The session file lies under this folder and the key under the fixture's data folder, so the
  // test can swap the key while the file stays the same.
  EnvVar configHome("XDG_CONFIG_HOME", config.path);
  Router router;
  router.add("/local/session", handleSession);
  LocalServer server{router};
  auto call = [&](const std::string& method, const std::string& body = "") {
    return localRequest(server.port, method, "/local/session", body);
  };
  const std::string empty = "{\"token\":\"\",\"email\":\"\",\"password\":\"\"}\n";

  EXPECT_EQ(call("GET").body, empty);
  ASSERT_EQ(call("POST", R"({"email":"a@b","password":"p&<>","token":"T"})").status, 200);
  EXPECT_EQ(call("GET").body,
            "{\"token\":\"T\",\"email\":\"a@b\",\"password\":\"p\\u0026\\u003c\\u003e\"}\n");
  std::string file = config.path + "/Korvo/session.bin";
  std::string blob;
  ASSERT_TRUE(readFile(file, blob));
  EXPECT_EQ(blob.find("a@b"), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600u);

  // The same file in another user's folder, under that user's key.
  {
    TempDir otherHome;
    EnvVar other("XDG_DATA_HOME", otherHome.path);
    protect("the other user's key exists");
    // The file is intact but the key does not fit, and the body is that of an empty session.
    EXPECT_EQ(call("GET").body, empty);
  }
  // Neither 20 bytes nor an empty file reaches the 29-byte minimum. Reading must give the empty
  // session and leave the bytes as found.
  for (const std::string& cut : {blob.substr(0, 20), std::string()}) {
    writeFile(file, cut, 0600);
    EXPECT_EQ(call("GET").body, empty);
    std::string left;
    readFile(file, left);
    EXPECT_EQ(left, cut);
  }
}
