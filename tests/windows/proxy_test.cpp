// The Internet settings key on HKCU: typed reads, writes, deletes, and the
// user's values put back afterwards; the proxy switch on it.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wininet.h>

#include "test_proxy.h"
#include "platform.h"
#include "proxy.h"
#include "proxy_values.h"
#include "wide_windows.h"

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

namespace {

// What the LAN connection's own settings say: flags and server.
std::pair<DWORD, std::wstring> connectionProxy() {
  INTERNET_PER_CONN_OPTIONW options[2] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof(list);
  list.dwOptionCount = 2;
  list.pOptions = options;
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
    return {0, L"query failed"};
  std::wstring server = options[1].Value.pszValue ? options[1].Value.pszValue : L"";
  GlobalFree(options[1].Value.pszValue);
  return {options[0].Value.dwValue, server};
}

}  // namespace

// Whatever the user had (each value absent, of each type it may have, empty)
// is there again after a switch-on and a switch-off, in presence, type and
// bytes; the connection's own settings point at the core while on, whatever
// script or detection the user had; the log-on restore exists exactly while
// the proxy is on.
TEST(ProxySwitch, EveryValueComesBackExactly) {
  using proxytest::dword;
  using proxytest::text;
  proxytest::Keep keep;
  // Version, change counter, flags (direct, script, detection), then the
  // lengths of an empty server, bypass list and script URL.
  const char blob[] = "\x46\0\0\0\x05\0\0\0\x0d\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";
  const platform::StoredValue connection{true, REG_BINARY, std::string(blob, sizeof blob - 1)};
  struct Prior {
    const char* name;
    proxytest::Values values;
  } priors[] = {
      {"all absent", {}},
      {"typical",
       {dword(0), text(REG_SZ, L"user.example:3128"), text(REG_SZ, L"a;<local>"),
        text(REG_SZ, L"http://pac.example/p.pac"), connection}},
      {"expandable and other types",
       {platform::StoredValue{true, REG_QWORD, std::string(8, '\1')},
        text(REG_EXPAND_SZ, L"%KORVO_HOST%:8080"),
        text(REG_EXPAND_SZ, L"%KORVO_BYPASS%;прокси"),
        text(REG_EXPAND_SZ, L"%KORVO_PAC%"),
        {}}},
      {"empty",
       {platform::StoredValue{true, REG_BINARY, ""}, text(REG_SZ, L""),
        platform::StoredValue{true, REG_SZ, ""}, text(REG_EXPAND_SZ, L""),
        platform::StoredValue{true, REG_BINARY, ""}}},
      {"binary where text is usual",
       {dword(1),
        platform::StoredValue{true, REG_BINARY, std::string("u:1\0", 4)},
        platform::StoredValue{true, REG_BINARY, "\xff\xfe"},
        {},
        connection}},
  };
  const std::wstring restoreCommand = L"\"" + platform::executablePath() + L"\" --restore-proxy";
  for (const Prior& p : priors) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(proxytest::write(p.values), "");
    ASSERT_EQ(setProxy(true), "");
    ASSERT_EQ(platform::proxyKeyOpen(), "");
    EXPECT_EQ(platform::proxyKeyRead("ProxyEnable").number, 1u);
    EXPECT_EQ(platform::proxyKeyRead("ProxyServer").text, "127.0.0.1:10809");
    platform::proxyKeyClose();
    auto [flags, server] = connectionProxy();
    // Wine reports the direct bit as it likes; Windows keeps what was set.
    EXPECT_EQ(flags & ~static_cast<DWORD>(PROXY_TYPE_DIRECT), static_cast<DWORD>(PROXY_TYPE_PROXY));
    EXPECT_EQ(server, L"127.0.0.1:10809");
    EXPECT_EQ(proxytest::runOnceCommand(), restoreCommand);

    ASSERT_EQ(setProxy(false), "");
    proxytest::Values after = proxytest::read();
    for (size_t i = 0; i < proxytest::names.size(); ++i)
      EXPECT_EQ(proxytest::describe(after[i]), proxytest::describe(p.values[i]))
          << proxytest::names[i];
    EXPECT_EQ(proxytest::runOnceCommand(), std::nullopt);
  }
}
