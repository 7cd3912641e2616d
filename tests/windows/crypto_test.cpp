// DPAPI in user scope and SHA-256 through CNG.
#include <gtest/gtest.h>

#include "platform.h"

TEST(ProtectData, RoundTripAndTamperedBlob) {
  // The length 15 counts the zero byte (5 + 1 + 9); without it the string would stop at "token".
  for (std::string plain :
       {std::string(), std::string("token\0with zero", 15), std::string(100000, 'x')}) {
    std::string blob, back, err;
    ASSERT_TRUE(platform::protectData(plain, blob, err)) << err;
    EXPECT_EQ(blob.find("with zero"), std::string::npos);
    ASSERT_TRUE(platform::unprotectData(blob, back, err)) << err;
    EXPECT_EQ(back, plain);
  }
  std::string blob, back, err;
  ASSERT_TRUE(platform::protectData("secret", blob, err));
  // Flipping one bit keeps the length, so only the content differs.
  blob[blob.size() - 1] ^= 1;
  EXPECT_FALSE(platform::unprotectData(blob, back, err));
  EXPECT_NE(err, "");
  // Otherwise the first failure's message would satisfy the last check.
  err.clear();
  EXPECT_FALSE(platform::unprotectData("not a blob", back, err));
  EXPECT_NE(err, "");
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(platform::randomBytes(0), "");
  std::string a = platform::randomBytes(32), b = platform::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 256 random bits practically never match by chance.
  EXPECT_NE(a, b);
}
