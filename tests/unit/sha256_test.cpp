#include "sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

// The published test vectors, including one that spans several blocks and one
// with every byte value (embedded zeros included).
TEST(Sha256, StandardVectors) {
  std::string allBytes;
  for (int i = 0; i < 256; i++) allBytes += static_cast<char>(i);
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {allBytes, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

// Fed in pieces of uneven sizes, across block boundaries, the digest is the
// one of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string whole(1000000, 'a');
  Sha256 digest;
  size_t at = 0;
  for (size_t piece = 1; at < whole.size(); piece = piece * 3 + 1) {
    size_t n = std::min(piece, whole.size() - at);
    digest.update(std::string_view(whole).substr(at, n));
    at += n;
  }
  EXPECT_EQ(digest.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
