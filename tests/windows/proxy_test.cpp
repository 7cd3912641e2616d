// The Internet settings key on HKCU: typed reads, writes, deletes, and the
// user's values put back afterwards.
#include <gtest/gtest.h>

#include "platform.h"

using platform::ValueType;

namespace {

// Saves the three values the client touches and restores them at the end.
struct SavedProxyValues {
  platform::Value values[3];
  const char* names[3] = {"ProxyEnable", "ProxyServer", "ProxyOverride"};
  SavedProxyValues() {
    EXPECT_EQ(platform::proxyKeyOpen(), "");
    for (int i = 0; i < 3; i++) values[i] = platform::proxyKeyRead(names[i]);
    platform::proxyKeyClose();
  }
  ~SavedProxyValues() {
    EXPECT_EQ(platform::proxyKeyOpen(), "");
    for (int i = 0; i < 3; i++) {
      if (values[i].type == ValueType::Dword)
        platform::proxyKeyWriteDword(names[i], static_cast<uint32_t>(values[i].number));
      else if (values[i].type == ValueType::String)
        platform::proxyKeyWriteString(names[i], values[i].text);
      else
        platform::proxyKeyDelete(names[i]);
    }
    platform::proxyKeyClose();
  }
};

}  // namespace

TEST(ProxyKey, RoundTripAndRestore) {
  SavedProxyValues saved;
  ASSERT_EQ(platform::proxyKeyOpen(), "");
  EXPECT_EQ(platform::proxyKeyWriteDword("ProxyEnable", 1), "");
  EXPECT_EQ(platform::proxyKeyWriteString("ProxyServer", "127.0.0.1:10809"), "");
  EXPECT_EQ(platform::proxyKeyWriteString("ProxyOverride", "localhost;*.local;прокси"), "");

  auto enable = platform::proxyKeyRead("ProxyEnable");
  EXPECT_EQ(enable.type, ValueType::Dword);
  EXPECT_EQ(enable.number, 1u);
  auto server = platform::proxyKeyRead("ProxyServer");
  EXPECT_EQ(server.type, ValueType::String);
  EXPECT_EQ(server.text, "127.0.0.1:10809");
  EXPECT_EQ(platform::proxyKeyRead("ProxyOverride").text, "localhost;*.local;прокси");

  EXPECT_EQ(platform::proxyKeyDelete("ProxyServer"), "");
  EXPECT_EQ(platform::proxyKeyRead("ProxyServer").type, ValueType::None);
  EXPECT_NE(platform::proxyKeyDelete("ProxyServer"), "");
  EXPECT_EQ(platform::proxyKeyRead("KorvoNoSuchValue").type, ValueType::None);
  platform::proxyKeyClose();

  // After the close nothing reaches the key.
  EXPECT_EQ(platform::proxyKeyRead("ProxyEnable").type, ValueType::None);
  EXPECT_NE(platform::proxyKeyWriteDword("ProxyEnable", 0), "");

  // The notifications are sent without a result to look at; they must return.
  platform::notifyInternetSettings(39);
  platform::notifyInternetSettings(37);
}
